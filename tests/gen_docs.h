// The benchmark's generated documents, small: both layouts, every damage,
// with and without images, for tests that hold a shortcut to its plain
// reading on whole realistic files.
#pragma once

#include <string>
#include <vector>

#include "../bench/pdfgen.h"

namespace qt {

struct GenDoc {
    std::string name;
    std::string pdf;
    bool compact;
    pdfgen::Damage damage;
};

inline std::vector<GenDoc> generated_documents(size_t target, uint64_t seed)
{
    const pdfgen::Damage damages[] = {pdfgen::DMG_NONE, pdfgen::DMG_SHIFT, pdfgen::DMG_CUT, pdfgen::DMG_NOSTARTXREF};
    std::vector<GenDoc> v;
    for (int compact = 0; compact < 2; compact++)
        for (pdfgen::Damage dmg : damages)
            for (int images : {0, 4}) {
                pdfgen::DocOpts o;
                o.compact = compact;
                o.target = target;
                o.damage = dmg;
                o.image_every = images;
                o.seed = seed + (uint64_t)dmg;
                pdfgen::Sink s;
                pdfgen::gen_document(s, o);
                v.push_back(GenDoc{"compact " + std::to_string(compact) + " damage " + std::to_string(dmg) +
                                       " images " + std::to_string(images),
                                   std::string(s.buf.begin(), s.buf.end()), compact != 0, dmg});
            }
    return v;
}

}  // namespace qt
