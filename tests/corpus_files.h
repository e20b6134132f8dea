// The real PDF files the corpus tests read in place: the folder and the
// files in it, for any test program (it needs nothing of the library).
#ifndef QUARVEL_TEST_CORPUS_FILES_H
#define QUARVEL_TEST_CORPUS_FILES_H

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

// The corpus folder: the build's QUARVEL_CORPUS_DIR, or the environment
// variable of that name when it is set (to run against another folder
// without a new build).
inline std::string corpus_dir()
{
    const char *env = getenv("QUARVEL_CORPUS_DIR");
    return env && env[0] ? env : QV_CORPUS_DIR;
}

// Every .pdf below the folder, as a path relative to it, sorted; none when
// the folder is missing.
inline std::vector<std::string> corpus_files()
{
    namespace fs = std::filesystem;
    std::vector<std::string> v;
    std::error_code ec;
    const std::string dir = corpus_dir();
    if (!fs::is_directory(dir, ec))
        return v;
    for (auto &e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file() && e.path().extension() == ".pdf")
            v.push_back(fs::relative(e.path(), dir).string());
    std::sort(v.begin(), v.end());
    return v;
}

#endif
