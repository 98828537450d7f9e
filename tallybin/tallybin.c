/*
 * Builds metrics records and integer cells through the host's allocators, whose results are used
 * unchecked because they never return NULL. A derived record takes its percentages first, then
 * fills a fresh zeroed record, so whatever the switches in conf leave out stays 0 or NULL.
 */
#include "tallybin.h"

kmetrics *new_kmetrics(void)
{
  return xcalloc(1, sizeof(kmetrics));
}

int32_t *int2ptr(int32_t value)
{
  int32_t *cell = xmalloc(sizeof *cell);
  *cell = value;
  return cell;
}

uint64_t *uint642ptr(uint64_t value)
{
  uint64_t *cell = xmalloc(sizeof *cell);
  *cell = value;
  return cell;
}

/* Negative percentages become 0; a NaN is not less than 0 and passes. */
static float clamp_share(float percentage)
{
  return percentage < 0 ? 0.0f : percentage;
}

void set_data_metrics(const kmetrics *src, kmetrics **out, count_totals totals, int64_t total_c)
{
  /* The host sees the three percentage calls before the allocation. */
  const float pa = get_percentage(totals.total_a, src->count_a);
  const float pb = get_percentage(totals.total_b, src->count_b);
  const float pc = get_percentage(total_c, src->count_c);

  kmetrics *r = xcalloc(1, sizeof(kmetrics));
  r->tag = src->tag;
  r->item = src->item;
  r->count_a = src->count_a;
  r->count_b = src->count_b;
  r->count_c = src->count_c;
  r->share_a = clamp_share(pa);
  r->share_b = clamp_share(pb);
  r->share_c = clamp_share(pc);

  /* With count_a at 0 or below, the details stay zero even when the switch is on. The extras below
     do not depend on count_a. */
  if (conf.keep_details && src->count_a > 0) {
    r->detail_1 = src->detail_1;
    r->detail_2 = src->detail_2;
    r->detail_3 = src->detail_3;
  }
  if (conf.keep_extra_a && src->extra_a != NULL)
    r->extra_a = src->extra_a;
  if (conf.keep_extra_b && src->extra_b != NULL)
    r->extra_b = src->extra_b;

  *out = r;
}
