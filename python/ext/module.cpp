// The extension module under the pcdtoolkit package: image packs, overview
// packs and disc information files decoded straight into numpy arrays.
// Names and defaults live in the Python layer; this layer takes toolkit codes.
#include "decode.h"
#include "naming.h"
#ifdef PCDPY_DISCS
#include "discfiles.h"
#endif

#ifdef PCDPY_ARCHIVAL
#include "archival.h"
#endif

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <string>

namespace py = pybind11;

namespace {

using pcdpy::Failure;

// pcdtoolkit._error.from_status(status, words, path as bytes): the exception
// a failure raises. Held for the life of the process: a destructor at exit
// would run after the interpreter's end.
py::handle fromStatus;

// Text fields are blank- or NUL-padded and not terminated.
std::string field(const char *p, size_t n) {
    // Reads up to n bytes and stops early at a NUL. Bytes outside printable ASCII become '?', so
    // the result converts to a Python string whatever the file holds. Blanks are trimmed at the
    // end only: 'A', 'B', 1, ' ', ' ' gives "AB?".
    std::string s;
    for (size_t i = 0; i < n && p[i] != 0; ++i) s.push_back(p[i] >= 32 && p[i] < 127 ? p[i] : '?');
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Takes the length from the array's type, so a field's size is never written out at the call and
// cannot go out of step with the toolkit's struct.
template <size_t N>
std::string field(const char (&p)[N]) {
    return field(p, N);
}

py::dict infoDict(const PCDimageInfo &i) {
    py::dict d;
    // The high byte is the major and the low byte the minor number: 0x0102, or 258, gives "1.2".
    // The plain number goes along under version_number for comparing.
    d["version"] = std::to_string(i.version >> 8) + "." + std::to_string(i.version & 255);
    d["version_number"] = i.version;
    d["scan_time"] = i.scanTime;
    d["modification_time"] = i.modificationTime;
    d["medium"] = i.medium;
    d["product_type"] = field(i.productType);
    d["scanner_vendor"] = field(i.scannerVendor);
    d["scanner_product"] = field(i.scannerProduct);
    // The blank between revision and date is added even when one of them is empty.
    d["scanner_firmware"] = field(i.scannerFirmwareRevision) + " " + field(i.scannerFirmwareDate);
    d["scanner_serial"] = field(i.scannerSerialNumber);
    d["workstation"] = field(i.workstationMaker);
    d["photofinisher"] = field(i.finisherName);
    d["rights_status"] = i.rightsStatus;
    d["rights_file"] = field(i.rightsFileName);
    return d;
}

py::dict discInfoDict(const PCDdiscInfo &i) {
    py::dict d;
    // Here the two parts come as separate fields, so no bytes need splitting as in infoDict().
    d["version"] = std::to_string(i.versionHigh) + "." + std::to_string(i.versionLow);
    d["serial"] = field(i.serialNumber);
    d["creation_time"] = i.creationTime;
    d["modification_time"] = i.modificationTime;
    d["image_count"] = i.imageCount;
    return d;
}

// A delivered rectangle from (left, top, width, height), or none.
pcdpy::Area area(const py::object &rect) {
    pcdpy::Area a;
    // None keeps Area's default, the whole picture.
    if (rect.is_none()) return a;
    // Anything that does not convert to four integers makes the cast throw. Whether the rectangle
    // lies inside the picture is left to rectOf(), which knows the delivered size.
    auto t = rect.cast<std::tuple<int, int, int, int>>();
    // Must be cleared, as rectOf() ignores the four numbers while whole is set.
    a.whole = false;
    a.left = std::get<0>(t), a.top = std::get<1>(t);
    a.width = std::get<2>(t), a.height = std::get<3>(t);
    return a;
}

// A new array of samples T in the delivered shape, filled by decode() with
// the GIL released.
template <typename T = uint8_t, typename Decode>
py::array_t<T> into(const pcdpy::Shape &shape, Decode decode) {
    // numpy counts rows first, so a picture 768 wide and 512 high becomes (512, 768, 3).
    // One-channel pictures get a two-dimensional array without a last axis of 1.
    std::vector<py::ssize_t> dims{shape.height, shape.width};
    if (shape.channels > 1) dims.push_back(shape.channels);
    py::array_t<T> out(dims);
    // The pointer is fetched while the GIL is still held. decode() gets plain bytes whatever T is
    // and has to fill exactly the array's samples of that type.
    uint8_t *samples = reinterpret_cast<uint8_t *>(out.mutable_data());
    {
        // From here to the end of the block no Python object may be touched. The block ends before
        // out is returned, so the GIL is held again by then, also when decode() throws. Other
        // methods wait for the reader's mutex_ with the GIL held, so code running under mutex_
        // must not take the GIL, or both threads would wait for ever.
        py::gil_scoped_release unlocked;
        decode(samples);
    }
    return out;
}

// The Python face of a PackReader: it converts arguments and results, while the locking and the
// checks of requests stay in the reader.
class Pack {
public:
    explicit Pack(const std::string &path) : pack_(path) {}
    void close() { pack_.close(); }
    int32_t mask() { return pack_.mask(); }
    int highest() { return pack_.highest(); }
    // (mask, first lost resolution or -1, its status, the extension file at fault)
    py::tuple readable() {
        const pcdpy::Readable r = pack_.readable();
        return py::make_tuple(r.mask, r.failed, int(r.status), r.file);
    }
    int upright() { return pack_.upright(); }
    py::dict info() { return infoDict(pack_.info()); }
    std::pair<int, int> size(int res, int transform) {
        // The format does not affect width and height, so RGB merely satisfies the format check. A
        // resolution the pack does not offer throws here just as it would for a read.
        pcdpy::Shape s = pack_.shape(res, transform, pcdFormatRGB, pcdpy::Area());
        return {s.width, s.height};
    }
    // threads: at most that many decode at once; 0: PCD_THREADS or the cores.
    py::array_t<uint8_t> read(int res, int transform, int format, const py::object &rect, int threads) {
        pcdpy::Request q{res, transform, format, area(rect)};
        // shape() checks the request and fixes the array's size before anything is allocated. The
        // same q and shape then go to the reader, which relies on their agreeing.
        pcdpy::Shape shape = pack_.shape(q.resolution, q.transform, q.format, q.area);
        return into(shape, [&](uint8_t *pixels) { pack_.read(q, shape, pixels, threads); });
    }

    // The archival road: PhotoYCC decoded, then into a colour space at 8 or
    // 16 bits, or as 32-bit floats of linear light.
    py::array readArchival(int res, int transform, const py::object &rect, const std::string &space,
                           int depth, bool compress, const std::string &rendering, int threads) {
#ifdef PCDPY_ARCHIVAL
        picture::ArchivalOptions o;
        o.on = true;
        // Space, depth and rendering are checked before the pack is touched, so a wrong name costs
        // no decoding.
        if (!picture::colorSpaceFromName(space, o.space))
            throw std::invalid_argument("unknown colour space " + space);
        if (depth != 8 && depth != 16 && depth != 32) throw std::invalid_argument("depth is 8, 16 or 32");
        o.depth = depth;
        o.highlights = compress ? picture::Highlights::Compress : picture::Highlights::Clip;
        if (!picture::renderingFromName(rendering, o.rendering))
            throw std::invalid_argument("rendering is display or scene");
        const picture::ColorRoad road(o);
        // The pack is asked for YCC whatever the colour space, since that is what the road
        // converts from. This also fixes the result at three channels.
        pcdpy::Request q{res, transform, pcdFormatYCC, area(rect)};
        pcdpy::Shape shape = pack_.shape(q.resolution, q.transform, q.format, q.area);
        auto decode = [&](uint8_t *samples) {
            // Widened before multiplying, so that the product is computed in size_t and not in
            // int.
            const size_t pixels = size_t(shape.width) * shape.height;
            // The YCC bytes need a buffer of their own, because the samples in the array may be
            // wider. For 768 x 512 that is 393216 pixels and 1179648 bytes, while the array takes
            // 4718592 bytes at depth 32. The vector is made and filled without the GIL, which is
            // fine as it is no Python object.
            std::vector<uint8_t> ycc(pixels * 3);
            pack_.read(q, shape, ycc.data(), threads);
            road.convert(ycc.data(), pixels, samples);
        };
        // The element type has to match o.depth: convert() sees only a byte pointer and writes
        // samples of the depth it was set up with. The depth was checked above, so 32 is what
        // remains for float.
        if (depth == 8) return into<uint8_t>(shape, decode);
        if (depth == 16) return into<uint16_t>(shape, decode);
        return into<float>(shape, decode);
#else
        (void)res, (void)transform, (void)rect, (void)space, (void)depth, (void)compress, (void)rendering, (void)threads;
        throw std::invalid_argument("this build has no archival road (colour spaces, 16 and 32 bits)");
#endif
    }

private:
    pcdpy::PackReader pack_;
};

// The same thin face for an OverviewReader. The thumbnail number k counts from 1 and is checked by
// the reader.
class Overview {
public:
    explicit Overview(const std::string &path) : ov_(path) {}
    void close() { ov_.close(); }
    int count() { return ov_.count(); }
    std::string packName(int k) { return ov_.packName(k); }
    int upright(int k) { return ov_.upright(k); }
    std::pair<int, int> size(int k, int res, int transform) {
        // Also throws for a thumbnail that does not exist, as shape() selects k before it works
        // out the size.
        pcdpy::Shape s = ov_.shape(k, pcdpy::Request{res, transform, pcdFormatRGB, pcdpy::Area()});
        return {s.width, s.height};
    }
    py::array_t<uint8_t> read(int k, int res, int transform, int format, const py::object &rect) {
        pcdpy::Request q{res, transform, format, area(rect)};
        // Checked and sized first, as in Pack::read(). The reader selects the thumbnail again when
        // it decodes.
        pcdpy::Shape shape = ov_.shape(k, q);
        return into(shape, [&](uint8_t *pixels) { ov_.read(k, q, shape, pixels); });
    }

private:
    pcdpy::OverviewReader ov_;
};

}  // namespace

// The name has to equal that of the built module file, or Python will not find its init function.
PYBIND11_MODULE(_pcdtoolkit, m) {
    m.doc() = "Photo CD image packs decoded by pcdtoolkit";
    // Looked up once at import, so an import of this module fails if pcdtoolkit._error cannot be
    // loaded. release() gives up the reference without dropping it.
    fromStatus = py::object(py::module_::import("pcdtoolkit._error").attr("from_status")).release();
    // Only Failure is caught. Other exceptions leave the translator and go on to pybind11's own,
    // which turns std::invalid_argument into ValueError.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Failure &f) {
            // The path goes over as bytes because a file name need not be valid UTF-8. from_status
            // returns the finished exception object, and its own type is then raised, so the
            // Python side decides on the class.
            py::object e = fromStatus(int(f.status), f.words, py::bytes(f.path), py::cast(f.said));
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(e.ptr())), e.ptr());
        }
    });

    // Only the constructor's argument is named. The other methods take theirs by position and
    // without defaults, so a change in their order has to be made in the Python layer too.
    py::class_<Pack>(m, "Pack")
        .def(py::init<const std::string &>(), py::arg("path"))
        .def("close", &Pack::close)
        .def("mask", &Pack::mask)
        .def("highest", &Pack::highest)
        .def("readable", &Pack::readable)
        .def("upright", &Pack::upright)
        .def("info", &Pack::info)
        .def("size", &Pack::size)
        .def("read", &Pack::read)
        .def("read_archival", &Pack::readArchival);

    py::class_<Overview>(m, "Overview")
        .def(py::init<const std::string &>(), py::arg("path"))
        .def("close", &Overview::close)
        .def("count", &Overview::count)
        .def("pack_name", &Overview::packName)
        .def("upright", &Overview::upright)
        .def("size", &Overview::size)
        .def("read", &Overview::read);

    m.def("disc_info", [](const std::string &path) { return discInfoDict(pcdpy::readDiscInfo(path)); });
#ifdef PCDPY_DISCS
    // A disc folder or disc image: its files, found as every front-end finds
    // them (names in any case, with or without ";1"; image packs by content).
    m.def("find_disc", [](const std::string &path) -> py::object {
        // No disc at the path is an ordinary answer, None, and not an exception.
        picture::DiscLayout disc;
        if (!picture::findDisc(path, disc)) return py::none();
        py::dict d;
        auto bytes = [](const std::string &p) { return py::bytes(p); };
        // A file the disc lacks is an empty string in the layout and becomes None, so Python code
        // can tell it from a path.
        auto orNone = [&](const std::string &p) -> py::object { return p.empty() ? py::object(py::none()) : bytes(p); };
        d["info"] = orNone(disc.infoFile);
        d["overview"] = orNone(disc.overview);
        py::list images;
        for (const std::string &p : picture::picturePacks(disc.packs)) images.append(bytes(p));
        d["images"] = py::tuple(images);
        return std::move(d);
    });
#endif
    // The toolkit's resolution rule.
    m.def("resolution_name", [](int r) -> py::object {
        // A null pointer, for a number without a name, becomes None.
        const char *name = PCDresolutionName(r);
        return name ? py::object(py::str(name)) : py::object(py::none());
    });
    m.def("resolution_index", [](const std::string &name) { return PCDresolutionIndex(name.c_str()); });
    m.def("resolution_size", [](int r, int transform) {
        int32_t w = 0, h = 0;
        // Zeros are never passed off as a size: a refused resolution or transform becomes a
        // ValueError. The pair is width, then height, with the transform applied.
        if (PCDresolutionSize(r, transform, &w, &h) != pcdStatusOk)
            throw std::invalid_argument("no resolution " + std::to_string(r) + " or transform " +
                                        std::to_string(transform));
        return std::make_pair(w, h);
    });
    m.def("highest_resolution", [](int32_t mask) { return PCDhighestResolution(mask); });
    m.def("image_number", [](const std::string &path) { return picture::imageNumberOfName(path); });
    m.def("status_text", [](int status) { return std::string(PCDstatusText(PCDstatus(status))); });
}
