/* kdx-host-rows-c: a C host reading a whole result through kdx_read_rows, for comparing
 * its peak memory with the C++ host's (host_rows.cc); bench/host_rows_memory.sh runs both.
 *   kdx-host-rows-c URL KEY_TEXT DATA SQL
 * Prints the number of rows and the sum of the first column. */
#include <inttypes.h>
#include <stdio.h>

#include "kdx/kdx.h"

typedef struct totals {
  kdx_variant* value;
  int64_t rows;
  int64_t sum;
} totals;

static int on_batch(void* context, kdx_dataset* batch) {
  totals* t = (totals*)context;
  for (; !kdx_dataset_eof(batch); kdx_dataset_next(batch)) {
    int64_t n = 0;
    kdx_dataset_value(batch, 0, t->value);
    kdx_variant_to_int64(t->value, &n);
    t->sum += n;
    ++t->rows;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s URL KEY_TEXT DATA SQL\n", argv[0]);
    return 2;
  }
  totals t = {NULL, 0, 0};
  int64_t rows = 0;
  if (kdx_set_initial_setting("key_text", argv[2]) != KDX_OK ||
      kdx_variant_create(&t.value) != KDX_OK || kdx_Connect(argv[1], NULL) != KDX_OK ||
      kdx_read_rows(argv[3], argv[4], -1, 0, 0, on_batch, &t, &rows) != KDX_OK) {
    fprintf(stderr, "%s (%s)\n", kdx_last_error_message(), kdx_last_error_cause());
    return 1;
  }
  printf("%" PRId64 " rows, sum %" PRId64 "\n", rows, t.sum);
  kdx_variant_free(t.value);
  kdx_Disconnect();
  return 0;
}
