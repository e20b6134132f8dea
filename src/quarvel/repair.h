/* The repair driver behind quarvel_fix and quarvel_rebuild_xref. */
#ifndef QUARVEL_REPAIR_H
#define QUARVEL_REPAIR_H



/* Repair in_path into out_path: 1 written; 0 with the error text set. */
int do_fix(const char *in_path, const char *out_path);

#endif
