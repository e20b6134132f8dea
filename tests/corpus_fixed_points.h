// Corpus files whose repair is not yet a fixed point, with the cause. None
// is left; a file that moves again goes here with its cause.
#pragma once
#include <utility>
#include <vector>

static const std::vector<std::pair<const char *, const char *>> k_moving = {};
