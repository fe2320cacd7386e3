// Batches of image packs: names chosen and kept apart before any work, the
// packs spread over worker processes, a progress bar on a terminal.
#include "batch.h"

#include "messages.h"
#include "metadata.h"
#include "workers.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace pcdtool {

using namespace picture;

namespace {

using Clock = std::chrono::steady_clock;

// Reads the steady clock, so a change of the system's time during a run cannot bend the rate or
// the times reported.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Rounds to the nearest second and never splits off hours: 3725.4 seconds become 3725 and print as
// 62:05.
std::string clock(double seconds) {
    int s = int(seconds + 0.5);
    char b[32];
    std::snprintf(b, sizeof b, "%d:%02d", s / 60, s % 60);
    return b;
}

// Counts in millions of bytes, not in units of 1024 squared. A file that cannot be examined gives
// "?", so the report line still comes out.
std::string megabytes(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return "?";
    char b[32];
    std::snprintf(b, sizeof b, "%.1f MB", double(st.st_size) / 1e6);
    return b;
}

// lstat does not follow links, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// One pack of the batch.
struct Item {
    // out stays empty until all names are settled and the folders made; runBatch fills it just
    // before the workers start.
    std::string pack, out;
    ConvertOptions options;
    std::string note;     // said before it is converted
    bool degraded = false;  // a stored resolution it could not give
    std::string failure;  // set when it fails before any work
    bool skip = false;
    Clock::time_point start;
};

// The child's work: one pack, its outcome in one line.
bool convertInChild(const Item &item, FileKind kind, std::string &line) {
    installInterruptCleanup();
    ConvertResult result;
    std::string message;
    // Not handed to convertPack, so it has to be constructed before that call to catch what is
    // said during it.
    Collected said;  // folded into the failure, else lines of their own after the first
    bool ok = convertPack(item.pack, item.out, kind, item.options, result, message);
    if (!ok) {
        line = said.folded(message);
        return false;
    }
    // The parent reads this text back: it looks for the word "interpolated" and cuts after the
    // first ", ", so the wording here and the search in runBatch must change together. A plain
    // result reads like "base 768x512".
    line = std::string(resolutionName(result.resolution)) + " " + std::to_string(result.width) + "x" +
           std::to_string(result.height) +
           (result.interpolated64 ? ", 64base interpolated from 16base (no extension files)" : "");
    // The note after a line break (marked ! when the pack was degraded), then
    // what was said while converting, each line marked :. The parent says them.
    if (!result.note.empty()) line += std::string(result.degraded ? "\n!" : "\n") + result.note;
    // With a degraded note and one message, the whole answer is "base 768x512\n!note\n:message";
    // runBatch splits it at the line breaks and tells the parts by their first character.
    for (const std::string &l : said.lines()) line += "\n:" + l;
    return true;
}

// Which disc each pack of a batch came from, and the folder each disc gets.
struct ShelfPlan {
    // The values index both folders and serials, which therefore need one entry for each disc, in
    // the same order.
    std::vector<size_t> disc;          // for each pack, its disc
    std::vector<std::string> folders;  // for each disc, its folder in the output
    std::vector<std::string> serials;  // and its serial
    bool split = false;                // the discs' pictures in folders of their own
};

// Numbers the discs by first appearance: packs from discs A, B, A get disc 0, 1, 0. Two pack
// folders whose PackDisc names the same disc folder share one number.
ShelfPlan planShelf(const std::vector<std::string> &packs, const BatchSettings &settings) {
    ShelfPlan plan;
    std::map<std::string, PackDisc> byFolder;  // the packs' folders, each asked about once
    std::map<std::string, size_t> index;       // disc folders, in the batch's order
    std::vector<std::pair<std::string, std::string>> discs;
    for (const std::string &p : packs) {
        // Keeps the trailing slash. For a pack without any slash, npos + 1 wraps to 0 and the
        // folder is the empty string, which serves as a key like any other.
        const std::string folder = p.substr(0, p.find_last_of('/') + 1);
        auto known = byFolder.find(folder);
        if (known == byFolder.end()) known = byFolder.emplace(folder, discOfPack(p)).first;
        const PackDisc &d = known->second;
        // The size before the push is the position the new disc will take. For a disc already
        // known, emplace changes nothing and returns the entry with its earlier number.
        const auto added = index.emplace(d.folder, discs.size());
        if (added.second) discs.push_back({d.name, d.serial}), plan.serials.push_back(d.serial);
        plan.disc.push_back(added.first->second);
    }
    plan.folders = discFolders(discs);
    // A template that names the disc keeps the pictures side by side.
    plan.split = settings.discFolders && discs.size() > 1 && !namesDisc(settings.namePattern);
    return plan;
}

}  // namespace

// Opens the pack just for this question; PackFile closes it again on return. The open comes first
// in the condition, so a pack that failed to open is never asked for its resolutions.
bool chooseResolution(const std::string &pack, const ConvertOptions &options, int &resolution, std::string &note,
                      bool &degraded, std::string &error) {
    PackFile file;
    if (file.open(pack, error) != pcdStatusOk || !picture::chooseResolution(file, pack, options, resolution, note,
                                                                            degraded, error)) {
        error = shown(error);
        return false;
    }
    if (!note.empty()) note = shown(pack) + ": " + note;
    return true;
}

// Works in stages: every name is settled, then the folders are made, then existing pictures are
// marked as skipped, and only then do workers start. items, names and packs share one index
// throughout, and that index is also the worker's tag.
int runBatch(const std::vector<std::string> &packs, const std::string &outFolder, const ConvertOptions &options,
             const BatchSettings &settings) {
    // The size test keeps the root folder: "pics//" becomes "pics", but "/" stays as it is.
    std::string outDir = outFolder;  // DIR/ and DIR are one folder
    while (outDir.size() > 1 && outDir.back() == '/') outDir.pop_back();
    const bool quiet = settings.verbosity == Verbosity::Quiet;
    const bool verbose = settings.verbosity == Verbosity::Verbose;
    const bool resInName = settings.namePattern.find("{res}") != std::string::npos;
    std::vector<Item> items(packs.size());
    std::vector<std::string> names(packs.size());
    const ShelfPlan shelf = planShelf(packs, settings);
    for (size_t i = 0; i < packs.size(); ++i) {
        Item &it = items[i];
        it.pack = packs[i];
        it.options = options;
        it.options.jobs = 1;  // the packs are spread over the workers, each alone
        it.options.exactRes = settings.exactRes;
        it.options.sayNote = false;  // the child's note comes back in its line
        int res = options.resolution;
        // The pack is looked into beforehand only when a resolution was asked for or the name
        // needs one; otherwise the child chooses. A failure here does not stop the batch: it is
        // kept in the item and reported in its turn, while the name is still expanded so that the
        // indices stay aligned.
        if (options.resolution >= 0 || resInName) {
            if (!chooseResolution(it.pack, it.options, res, it.note, it.degraded, it.failure))
                res = options.resolution;
            it.options.resolution = res;
        }
        std::string error;
        NameFields fields;
        fields.name = stemOf(it.pack);
        fields.n = int(i) + 1;
        fields.res = res >= 0 ? resolutionName(res) : "best";
        fields.disc = shelf.folders[shelf.disc[i]];
        fields.serial = shelf.serials[shelf.disc[i]];
        // A name pattern that cannot be expanded ends the run here, before any folder is made.
        if (!expandName(settings.namePattern, fields, names[i], error)) {
            std::fprintf(stderr, "pcdtool: %s\n", shown(error).c_str());
            return 2;
        }
        // The disc's folder goes in before keepApart compares the names, so equal names in
        // different disc folders do not clash.
        names[i] = (shelf.split ? fields.disc + "/" : "") + names[i] + "." + settings.type.extension;
    }
    // Two packs never go to one file, also where a folder ignores case.
    for (const Renamed &r : keepApart(names)) {
        // Quiet drops only the message; the new name is already in names.
        if (quiet) continue;
        const std::string &held = names[r.holder];
        const std::string why = held == r.asked ? " would be written twice (also the name of " + shown(packs[r.holder]) + "'s picture)"
                                : " would fall on " + shown(packs[r.holder]) + "'s " + shown(held) +
                                      " (names that differ only in case are one file on many file systems)";
        std::fprintf(stderr, "pcdtool: %s: %s%s: written as %s\n", shown(packs[r.index]).c_str(),
                     shown(r.asked).c_str(), why.c_str(), shown(names[r.index]).c_str());
    }

    bool madeFolder = false;
    std::string folderError;
    if (!makeOutputFolder(outDir, madeFolder, folderError))
        return std::fprintf(stderr, "pcdtool: %s\n", folderError.c_str()), 2;
    std::vector<std::string> madeDiscFolders;
    for (size_t d = 0; shelf.split && d < shelf.folders.size(); ++d) {
        bool made = false;
        if (!makeOutputFolder(outDir + "/" + shelf.folders[d], made, folderError))
            return std::fprintf(stderr, "pcdtool: %s\n", folderError.c_str()), 2;
        if (made) madeDiscFolders.push_back(outDir + "/" + shelf.folders[d]);
    }
    size_t skipped = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        items[i].out = outDir + "/" + names[i];
        // A pack that has already failed is not skipped, so its failure is still reported even
        // when a picture from an earlier run is there.
        if (settings.skipExisting && items[i].failure.empty() && exists(items[i].out)) {
            items[i].skip = true;
            ++skipped;
            if (verbose) std::fprintf(stderr, "skipped %s: %s exists\n", shown(items[i].pack).c_str(),
                                      shown(items[i].out).c_str());
        }
    }

    const int jobs = std::max(1, std::min(settings.jobs, Workers::kMaxWorkers));
    if (verbose) std::fprintf(stderr, "%zu packs, %d at a time\n", packs.size(), jobs);
    const bool tty = !quiet && isatty(STDERR_FILENO);
    const auto start = Clock::now();
    const size_t total = items.size();
    // done counts converted, failed and skipped packs alike. It starts at skipped because the loop
    // below passes over those without counting them; the run is over when done reaches total.
    size_t next = 0, done = skipped, failed = 0;
    auto progress = [&]() {
        if (!tty) return;
        const double secs = since(start);
        // Skipped packs took no time and are left out of the rate. With 10 packs, 2 skipped and
        // done at 6 after 8 seconds, the rate is 4 / 8 = 0.5 and the 4 left need 8 seconds, shown
        // as 0:08.
        const double rate = secs > 0 ? (done - skipped) / secs : 0;
        const double left = rate > 0 ? (total - done) / rate : 0;
        const int width = 30;
        // Whole-number division: 6 of 10 fills 18 of the 30 places. The max keeps an empty batch
        // from dividing by zero.
        const int fill = int(width * done / std::max<size_t>(1, total));
        std::fprintf(stderr, "\r[%s%s] %zu/%zu files, %.1f pictures/s, %s left ",
                     std::string(size_t(fill), '#').c_str(), std::string(size_t(width - fill), ' ').c_str(), done,
                     total, rate, clock(left).c_str());
    };
    // On a terminal the bar's line is wiped before the text is printed; the next progress() draws
    // the bar again below it. Failures are printed even when quiet.
    auto say = [&](bool failure, const std::string &text) {
        if (quiet && !failure) return;
        if (tty) std::fprintf(stderr, "\r\033[K");
        std::fprintf(stderr, "%s%s\n", failure ? "pcdtool: " : "", text.c_str());
    };
    std::vector<const Item *> failedPacks, degradedPacks;
    Workers workers;
    while (done < total) {
        while (workers.running() < size_t(jobs) && next < total) {
            Item &it = items[next++];
            if (it.skip) continue;
            if (!it.failure.empty()) {
                failedPacks.push_back(&it);
                ++done, ++failed;
                say(true, it.failure);
                progress();
                continue;
            }
            if (!it.note.empty()) say(false, it.note);
            it.start = Clock::now();
            // The worker's function and the lists of failed and degraded packs refer to elements
            // of items, so items must not be resized once this loop runs.
            std::string error;
            const FileKind kind = settings.type.kind;
            if (!workers.start(int(&it - items.data()), [&](std::string &line) { return convertInChild(it, kind, line); },
                               error)) {
                std::fprintf(stderr, "pcdtool: %s\n", error.c_str());
                return 2;
            }
        }
        Workers::Outcome end;
        // The inner loop can finish the batch without starting a worker, when the packs left were
        // all skipped or had failed beforehand; then there is no outcome to wait for.
        if (!workers.wait(end)) break;
        Item &it = items[size_t(end.tag)];
        ++done;
        if (end.ok && end.line.find('\n') != std::string::npos) {
            const size_t cut = end.line.find('\n');
            std::string rest = end.line.substr(cut + 1);
            end.line.resize(cut);
            for (size_t at = 0; at < rest.size();) {
                // The min turns npos into the end of the text, so the last line needs no line
                // break after it.
                const size_t nl = std::min(rest.find('\n', at), rest.size());
                std::string note = rest.substr(at, nl - at);
                at = nl + 1;
                if (!note.empty() && note[0] == ':') {
                    say(false, "pcdtool: " + note.substr(1));
                    continue;
                }
                if (!note.empty() && note[0] == '!') {
                    // The child is a process of its own and cannot set the parent's item, so the
                    // mark carries the flag across. It must be read before the item is sorted into
                    // degradedPacks below.
                    it.degraded = true;
                    note.erase(0, 1);
                }
                say(false, shown(it.pack) + ": " + note);
            }
        }
        if (end.ok && it.degraded) degradedPacks.push_back(&it);
        if (!end.ok) failedPacks.push_back(&it);
        if (!end.ok) {
            // An empty line means the worker ended without giving a reason, so the pack is named
            // here instead.
            ++failed;
            say(true, end.line.empty() ? shown(it.pack) + ": the worker stopped unexpectedly" : shown(end.line));
        } else if (verbose) {
            char secs[32];
            std::snprintf(secs, sizeof secs, "%.2f s", since(it.start));
            say(false, "converted " + shown(it.pack) + " -> " + shown(it.out) + " (" + end.line + ", " +
                           megabytes(it.out) + ", " + secs + ")");
        } else if (end.line.find("interpolated") != std::string::npos) {
            // Drops the name and size in front: "64base 6144x4096, 64base interpolated..." is said
            // from "64base interpolated" on.
            say(false, shown(it.pack) + ": " + end.line.substr(end.line.find(", ") + 2));
        }
        progress();
    }
    if (tty) std::fprintf(stderr, "\n");
    const size_t converted = done - failed - skipped;
    // rmdir removes only empty folders, so those holding pictures stay. The disc folders go first,
    // since the output folder cannot be removed while they are in it.
    for (const std::string &f : madeDiscFolders) rmdir(f.c_str());  // those left empty
    if (madeFolder && converted == 0) rmdir(outDir.c_str());
    if (!quiet) {
        std::printf("%zu of %zu pictures converted into %s in %.2f s (%zu failed", converted, total,
                    shown(outDir).c_str(), since(start), failed);
        if (!degradedPacks.empty()) std::printf(", %zu degraded: below what they store", degradedPacks.size());
        if (skipped) std::printf(", %zu skipped: already there", skipped);
        std::printf(")\n");
        // Each failed or degraded file once, in the order of the run.
        for (const Item *it : failedPacks) std::printf("  failed: %s\n", shown(it->pack).c_str());
        for (const Item *it : degradedPacks) std::printf("  degraded: %s\n", shown(it->pack).c_str());
    }
    // Skipped and degraded packs do not count as failures.
    return failed ? 1 : 0;
}

}  // namespace pcdtool
