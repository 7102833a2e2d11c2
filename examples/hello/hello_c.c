/* hello_c: the C ABI from C. Connects and lists the service's data names.
 *   hello_c [URL]       (key text: the library's default, or KDX_KEY_TEXT; its number:
 *                        KDX_KEY_NUMBER, e.g. a read-only key's, which lists only its names) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kdx/kdx.h"

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--help") == 0) {
    printf("usage: hello_c [URL]\nlibkdxserviceif %s\n", kdx_version());
    return 0;
  }
  const char* key = getenv("KDX_KEY_TEXT");
  if (key && *key && kdx_set_initial_setting("key_text", key) != KDX_OK) {
    fprintf(stderr, "%s\n", kdx_last_error_message());
    return 1;
  }
  const char* number = getenv("KDX_KEY_NUMBER");
  if (number && *number && kdx_set_initial_setting("key_number", number) != KDX_OK) {
    fprintf(stderr, "%s\n", kdx_last_error_message());
    return 1;
  }
  int connected = 0;
  if (kdx_Connect(argc > 1 ? argv[1] : "", &connected) != KDX_OK) {
    /* The text says that it failed; the cause says why (a stopped service, a wrong key). */
    fprintf(stderr, "%s\n", kdx_last_error_message());
    if (strcmp(kdx_last_error_cause(), kdx_last_error_message()) != 0) {
      fprintf(stderr, "cause: %s: %s", kdx_last_error_cause_class(), kdx_last_error_cause());
      if (kdx_last_http_status() != 0) fprintf(stderr, " (HTTP %d)", kdx_last_http_status());
      fprintf(stderr, "\n");
    }
    return 1;
  }
  if (!connected) {
    fprintf(stderr, "the service answered, but refused the connection check\n");
    return 1;
  }
  kdx_string_list* names = NULL;
  int rc = kdx_string_list_create(&names);
  if (rc == KDX_OK) rc = kdx_GetDBNames(names);
  if (rc != KDX_OK) {
    fprintf(stderr, "%s\n", kdx_last_error_message());
  } else {
    for (size_t i = 0; i < kdx_string_list_count(names); ++i)
      printf("data name: %s\n", kdx_string_list_at(names, i));
  }
  kdx_string_list_free(names);
  kdx_Disconnect();
  return rc == KDX_OK ? 0 : 1;
}
