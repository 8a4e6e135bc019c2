/*
 * Turns old data, new data and covers into the four sections of a compressed diff and serialises
 * them. planCompressedDiff fills in plain sections and their sizes, and compressSection may then
 * replace single sections by their compressed form. bytes() writes the fields as they stand at
 * that moment, so a test can change them in between.
 */
#include "support/compressed_diff_builder.h"

namespace ztest {

Bytes CompressedDiff::bytes() const {
    Bytes out;
    const std::string magic = "ZELTA13&";
    out.insert(out.end(), magic.begin(), magic.end());
    out.insert(out.end(), compressType.begin(), compressType.end());
    out.push_back(0);
    putUInt(out, newDataSize);
    putUInt(out, oldDataSize);
    putUInt(out, coverCount);
    for (int i = 0; i < 4; ++i) {
        putUInt(out, size[i]);
        putPaddedUInt(out, compressedSize[i], zmend_packUInt_size(size[i]));
    }
    for (int i = 0; i < 4; ++i) out.insert(out.end(), stored[i].begin(), stored[i].end());
    return out;
}

void byteRle(const Bytes& d, Bytes& ctrl, Bytes& code) {
    size_t i = 0, literalBegin = 0;
    auto endLiteral = [&](size_t end) {
        if (end > literalBegin) {
            // Tag 3 marks a literal, 0 and 1 runs of 0x00 and 0xFF, 2 a run of another byte.
            // Lengths are stored less one, as none is empty.
            putTaggedUInt(ctrl, end - literalBegin - 1, 3, 2);
            code.insert(code.end(), d.begin() + literalBegin, d.begin() + end);
        }
    };
    // For {0, 0, 5, 6, 6, 6} ctrl gets (1, tag 0), (0, tag 3), (2, tag 2) and code gets 5, 6. One
    // or two equal ordinary bytes don't move literalBegin and so join the literal.
    while (i < d.size()) {
        size_t j = i;
        while (j < d.size() && d[j] == d[i]) ++j;
        const bool special = d[i] == 0 || d[i] == 0xFF;
        if (special || j - i >= 3) {
            endLiteral(i);
            putTaggedUInt(ctrl, j - i - 1, d[i] == 0 ? 0 : (d[i] == 0xFF ? 1 : 2), 2);
            if (!special) code.push_back(d[i]);
            literalBegin = j;
        }
        i = j;
    }
    endLiteral(d.size());
}

CompressedDiff planCompressedDiff(const Bytes& oldData, const Bytes& newData, const Covers& covers) {
    CompressedDiff diff;
    diff.newDataSize = newData.size();
    diff.oldDataSize = oldData.size();
    diff.coverCount = covers.size();
    Bytes differences(newData.size(), 0), newBytes;
    uint64_t newEnd = 0;
    for (const zmend_TCover& c : covers) {
        // Covers must be in new order without overlap, otherwise this range would run backwards.
        newBytes.insert(newBytes.end(), newData.begin() + newEnd, newData.begin() + c.newPos);
        for (uint64_t k = 0; k < c.length; ++k)
            differences[c.newPos + k] = (unsigned char)(newData[c.newPos + k] - oldData[c.oldPos + k]);
        newEnd = c.newPos + c.length;
    }
    newBytes.insert(newBytes.end(), newData.begin() + newEnd, newData.end());
    diff.stored[kZCovers] = coverBytes(covers);
    byteRle(differences, diff.stored[kZCtrl], diff.stored[kZCode]);
    diff.stored[kZNewData] = newBytes;
    for (int i = 0; i < 4; ++i) diff.size[i] = diff.stored[i].size();
    return diff;
}

void compressSection(CompressedDiff& diff, ZSection s, const std::string& compressType) {
    // Replaces the plain bytes but leaves size[s] at their length, so each section can go through
    // here only once. The compress type is shared by all sections, and the last call sets it.
    diff.stored[s] = lzma2Section(diff.stored[s]);
    diff.compressedSize[s] = diff.stored[s].size();
    diff.compressType = compressType;
}

}  // namespace ztest
