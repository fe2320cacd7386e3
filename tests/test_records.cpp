// The records of pcdrecords.h as callers reach them: every interface field
// in its documented order, and the toolkit's own fields after all of them.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "pcdrecords.h"

namespace {

// One member of a record as the compiler lays it out. The test compares offsets only; the name
// serves the failure messages.
struct Field {
    // Points at a string literal made by FIELD, so it stays valid however often the Field is
    // copied.
    const char *name;
    // In bytes from the start of the record, padding included, so the values may differ between
    // platforms while their order does not.
    size_t offset;
};
// Takes the name and the offset from the same token, so the two cannot drift apart, and a field
// renamed or removed in the record stops the build here. FIELD(PCDicrd, width), for example, gives
// "width" and the offset of width in PCDicrd.
#define FIELD(T, f) Field{#f, offsetof(T, f)}

struct Record {
    const char *name;
    // The order of this list is the expectation itself, and it must hold at least one entry,
    // because the test reads its first and last.
    std::vector<Field> fields;     // the interface's, in its order
    // May be empty, as for PCDicrd; the check on additions then has nothing to do.
    std::vector<Field> additions;  // the toolkit's own
};

// Builds the expected layouts by hand, one entry per record. The test sees only the fields listed
// here, so a new interface field needs an entry at its place in the first list, and a new toolkit
// field one in the second.
std::vector<Record> records() {
    return {
        {"PCDimageRec",
         {FIELD(PCDimageRec, fileDesc), FIELD(PCDimageRec, packVersion), FIELD(PCDimageRec, rotation),
          FIELD(PCDimageRec, highestResolution), FIELD(PCDimageRec, resolution),
          FIELD(PCDimageRec, format), FIELD(PCDimageRec, transform), FIELD(PCDimageRec, planeBytes),
          FIELD(PCDimageRec, columnBytes), FIELD(PCDimageRec, imageRect),
          FIELD(PCDimageRec, paletteMap), FIELD(PCDimageRec, paletteCount),
          FIELD(PCDimageRec, redBits), FIELD(PCDimageRec, greenBits), FIELD(PCDimageRec, blueBits),
          FIELD(PCDimageRec, yccTables), FIELD(PCDimageRec, imageInfo), FIELD(PCDimageRec, ipeState),
          FIELD(PCDimageRec, start16Base), FIELD(PCDimageRec, start16BaseRaw),
          FIELD(PCDimageRec, interleaveImage), FIELD(PCDimageRec, interleaveOther),
          FIELD(PCDimageRec, lpt4Base), FIELD(PCDimageRec, lpt16Base),
          FIELD(PCDimageRec, compressor4Base), FIELD(PCDimageRec, compressor16Y),
          FIELD(PCDimageRec, compressor16C1), FIELD(PCDimageRec, compressor16C2),
          FIELD(PCDimageRec, secBuf), FIELD(PCDimageRec, bufSector), FIELD(PCDimageRec, bufCount),
          FIELD(PCDimageRec, bufIndex), FIELD(PCDimageRec, bufPtr), FIELD(PCDimageRec, storedRect),
          FIELD(PCDimageRec, startOffset), FIELD(PCDimageRec, colStep), FIELD(PCDimageRec, rowStep),
          FIELD(PCDimageRec, progressDone), FIELD(PCDimageRec, progressTotal),
          FIELD(PCDimageRec, progressProc), FIELD(PCDimageRec, progressArg),
          FIELD(PCDimageRec, abortProc), FIELD(PCDimageRec, abortArg), FIELD(PCDimageRec, sharpen)},
         {FIELD(PCDimageRec, messageProc), FIELD(PCDimageRec, messageArg)}},
        {"PCDoverviewRec",
         {FIELD(PCDoverviewRec, fileDesc), FIELD(PCDoverviewRec, packVersion),
          FIELD(PCDoverviewRec, resolution), FIELD(PCDoverviewRec, format),
          FIELD(PCDoverviewRec, transform), FIELD(PCDoverviewRec, planeBytes),
          FIELD(PCDoverviewRec, columnBytes), FIELD(PCDoverviewRec, paletteMap),
          FIELD(PCDoverviewRec, paletteCount), FIELD(PCDoverviewRec, redBits),
          FIELD(PCDoverviewRec, greenBits), FIELD(PCDoverviewRec, blueBits),
          FIELD(PCDoverviewRec, imageCount), FIELD(PCDoverviewRec, selected),
          FIELD(PCDoverviewRec, secBuf), FIELD(PCDoverviewRec, bufIndex),
          FIELD(PCDoverviewRec, bufCount), FIELD(PCDoverviewRec, imageAttributes),
          FIELD(PCDoverviewRec, yccTables)},
         {}},
        {"PCDhuffHeader",
         {FIELD(PCDhuffHeader, storedLength), FIELD(PCDhuffHeader, stored), FIELD(PCDhuffHeader, lookup),
          FIELD(PCDhuffHeader, maxLength), FIELD(PCDhuffHeader, users), FIELD(PCDhuffHeader, next)},
         {FIELD(PCDhuffHeader, fastBits), FIELD(PCDhuffHeader, fast), FIELD(PCDhuffHeader, multiCodes),
          FIELD(PCDhuffHeader, multi)}},
        {"PCDcompressor",
         {FIELD(PCDcompressor, image), FIELD(PCDcompressor, word), FIELD(PCDcompressor, nextWord),
          FIELD(PCDcompressor, index), FIELD(PCDcompressor, bitPos), FIELD(PCDcompressor, haveNext),
          FIELD(PCDcompressor, maxLength), FIELD(PCDcompressor, lookup), FIELD(PCDcompressor, header)},
         {FIELD(PCDcompressor, fileBytes), FIELD(PCDcompressor, pastEnd)}},
        {"PCDicrd",
         {FIELD(PCDicrd, component), FIELD(PCDicrd, coding), FIELD(PCDicrd, width), FIELD(PCDicrd, rows),
          FIELD(PCDicrd, firstRow), FIELD(PCDicrd, firstCol), FIELD(PCDicrd, segWidth),
          FIELD(PCDicrd, recordIndex), FIELD(PCDicrd, tableOffset), FIELD(PCDicrd, pointerOffset)},
         {}},
        {"PCDipeRec",
         {FIELD(PCDipeRec, resolutionMask), FIELD(PCDipeRec, ipeDir), FIELD(PCDipeRec, resDir),
          FIELD(PCDipeRec, icFile), FIELD(PCDipeRec, icrdCount), FIELD(PCDipeRec, nameOffset),
          FIELD(PCDipeRec, icrdOffset), FIELD(PCDipeRec, icrd), FIELD(PCDipeRec, decodeTables)},
         {FIELD(PCDipeRec, ipeFolder), FIELD(PCDipeRec, resFolder), FIELD(PCDipeRec, nameCount),
          FIELD(PCDipeRec, icLength)}},
    };
}
#undef FIELD

TEST(RecordLayout, FieldsInTheirOrderAndAdditionsAfter) {
    for (const Record &r : records()) {
        // Several records share field names such as format and secBuf, so a failure message needs
        // the record's name to be clear.
        SCOPED_TRACE(r.name);
        // front() and back() below are undefined on an empty list, so this ends the whole test
        // instead of going on.
        ASSERT_FALSE(r.fields.empty());
        EXPECT_EQ(r.fields.front().offset, 0u) << r.fields.front().name << " opens the record";
        // Comparing neighbours is enough to prove the whole order. The test is strict: offsets 0,
        // 8, 8 fail at i = 2. Gaps are not measured, so alignment padding passes.
        for (size_t i = 1; i < r.fields.size(); ++i)
            EXPECT_LT(r.fields[i - 1].offset, r.fields[i].offset)
                << r.fields[i].name << " comes after " << r.fields[i - 1].name;
        // Each addition is held against the last interface field only, so the additions' order
        // among themselves is free: with that field at 40, additions at 56 and then 48 both pass.
        for (const Field &f : r.additions)
            EXPECT_GT(f.offset, r.fields.back().offset)
                << "the toolkit's " << f.name << " comes after " << r.fields.back().name;
    }
}

}  // namespace
