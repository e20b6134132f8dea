// Corpus files whose repair is not yet a fixed point, with the cause.
#pragma once
#include <utility>

static const std::pair<const char *, const char *> k_moving[] = {
    {"qpdf/issue-1503.pdf",
     "a comment kept inside the stream dictionary runs over the /Length the writer puts in, so the next "
     "repair finds none and adds another"},
};
