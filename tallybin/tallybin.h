/* tallybin: helpers that allocate metrics records and integer cells and
 * derive a record with percentages from another. The functions use the
 * host's allocators and configuration, declared at the end of this header;
 * everything they return belongs to the caller. */
#ifndef TALLYBIN_H
#define TALLYBIN_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kmetrics {
  unsigned char tag;
  void *item;
  void *extra_a; /* NULL means absent */
  void *extra_b; /* NULL means absent */
  float share_a;
  float share_b;
  float share_c;
  int32_t count_a;
  int32_t count_b;
  int64_t count_c;
  int64_t detail_1;
  int64_t detail_2;
  int64_t detail_3;
} kmetrics;

typedef struct count_totals {
  int32_t total_a;
  int32_t total_b;
} count_totals;

/* The host binds these by name, so their layout is fixed. */
#ifdef __cplusplus
#define TALLYBIN_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define TALLYBIN_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

TALLYBIN_STATIC_ASSERT(sizeof(((kmetrics *)0)->tag) == 1, "tag is one byte");
TALLYBIN_STATIC_ASSERT(sizeof(((kmetrics *)0)->item) == 8, "item is eight bytes");
TALLYBIN_STATIC_ASSERT(sizeof(((kmetrics *)0)->extra_a) == 8, "extra_a is eight bytes");
TALLYBIN_STATIC_ASSERT(sizeof(((kmetrics *)0)->extra_b) == 8, "extra_b is eight bytes");
TALLYBIN_STATIC_ASSERT(sizeof(((kmetrics *)0)->share_a) == 4, "share_a is a 32-bit float");
TALLYBIN_STATIC_ASSERT(sizeof(((kmetrics *)0)->share_b) == 4, "share_b is a 32-bit float");
TALLYBIN_STATIC_ASSERT(sizeof(((kmetrics *)0)->share_c) == 4, "share_c is a 32-bit float");
TALLYBIN_STATIC_ASSERT(offsetof(kmetrics, tag) == 0, "tag comes first");
TALLYBIN_STATIC_ASSERT(offsetof(kmetrics, item) == 8, "item follows tag");
TALLYBIN_STATIC_ASSERT(offsetof(kmetrics, extra_a) == 16, "extra_a follows item");
TALLYBIN_STATIC_ASSERT(offsetof(kmetrics, extra_b) == 24, "extra_b follows extra_a");
TALLYBIN_STATIC_ASSERT(offsetof(kmetrics, share_a) == 32, "share_a follows extra_b");
TALLYBIN_STATIC_ASSERT(offsetof(kmetrics, share_b) == 36, "share_b follows share_a");
TALLYBIN_STATIC_ASSERT(offsetof(kmetrics, share_c) == 40, "share_c follows share_b");
TALLYBIN_STATIC_ASSERT(offsetof(kmetrics, count_a) == 44, "count_a follows share_c");
TALLYBIN_STATIC_ASSERT(offsetof(kmetrics, count_b) == 48, "count_b follows count_a");
TALLYBIN_STATIC_ASSERT(offsetof(kmetrics, count_c) == 56, "count_c follows count_b");
TALLYBIN_STATIC_ASSERT(offsetof(kmetrics, detail_1) == 64, "detail_1 follows count_c");
TALLYBIN_STATIC_ASSERT(offsetof(kmetrics, detail_2) == 72, "detail_2 follows detail_1");
TALLYBIN_STATIC_ASSERT(offsetof(kmetrics, detail_3) == 80, "detail_3 follows detail_2");
TALLYBIN_STATIC_ASSERT(sizeof(kmetrics) == 88, "kmetrics has no trailing members");
TALLYBIN_STATIC_ASSERT(offsetof(count_totals, total_b) == 4 && sizeof(count_totals) == 8,
                       "count_totals is total_a then total_b, 32 bits each");

#undef TALLYBIN_STATIC_ASSERT

/* Returns a zero-filled record from xcalloc. */
kmetrics *new_kmetrics(void);

/* Return a cell from xmalloc holding `value`. */
int32_t *int2ptr(int32_t value);
uint64_t *uint642ptr(uint64_t value);

/* Stores in *out a new record built from *src: counts, tag and item copied,
 * shares set to the counts' percentages of the given totals (negative ones
 * clamped to 0), details and extras copied as the host's switches say.
 * Neither *src nor the record *out held before is changed or freed. */
void set_data_metrics(const kmetrics *src, kmetrics **out, count_totals totals, int64_t total_c);

/* ---- What the host program provides ---- */

/* Never return NULL. */
void *xmalloc(size_t size);
void *xcalloc(size_t count, size_t size);

/* Percentage of `value` in `total`. */
float get_percentage(int64_t total, int64_t value);

/* The switches this unit reads; each is on when non-zero. */
struct tallybin_conf {
  int32_t keep_details; /* copy detail_1..3 when count_a > 0 */
  int32_t keep_extra_a; /* copy a non-zero extra_a */
  int32_t keep_extra_b; /* copy a non-zero extra_b */
};
extern struct tallybin_conf conf;

/* The host's current time; not used by this unit. */
extern struct tm *now_tm;

#ifdef __cplusplus
}
#endif

#endif
