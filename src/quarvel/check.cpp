/* PLACEHOLDER: filled in by its own change. */
#include "internal.h"

char g_json[MAX_JSON];
#define QV_EXPORT extern "C" __attribute__((visibility("default")))
QV_EXPORT const char *quarvel_check(const char *) noexcept { g_json[0] = 0; return g_json; }
