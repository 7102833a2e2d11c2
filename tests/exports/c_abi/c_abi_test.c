/* The C ABI (kdx/kdx.h) from C: results through the handles, an error code per exception
 * class with the library's exact text, per-thread error state, NULL arguments, settings.
 * Runs against the scripted service of scripted_service_main.cc (path in argv[1]). */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "harness.h"
#include "kdx/kdx.h"

static const char kNotConnected[] = "You have not connected to the database";
static const char kUnableToConnect[] =
    "Unable to connect to server. \r\nIs the Kedrix Data Service running ?";

static int starts_with(const char* s, const char* prefix) {
  return s && strncmp(s, prefix, strlen(prefix)) == 0;
}

/* Before Connect: the not-connected check, GetViewNames included; the list is emptied. */
static void test_not_connected(void) {
  kdx_string_list* list = NULL;
  CHECK(kdx_string_list_create(&list) == KDX_OK);
  CHECK(kdx_string_list_append(list, "stale") == KDX_OK);

  CHECK(kdx_GetTableNames("demo", list) == KDX_ERROR);
  CHECK_STR(kdx_last_error_message(), kNotConnected);
  CHECK(kdx_last_error_code() == KDX_ERROR);

  CHECK(kdx_string_list_append(list, "stale") == KDX_OK);
  CHECK(kdx_GetViewNames("demo", list) == KDX_ERROR);
  CHECK(kdx_string_list_count(list) == 0);
  CHECK_STR(kdx_last_error_message(), kNotConnected);

  char* name = (char*)"untouched";
  CHECK(kdx_GetMSCatalogName("demo", &name) == KDX_ERROR);
  CHECK(name == NULL); /* output strings are NULL after a failure */
  kdx_string_list_free(list);
}

/* NULL arguments are refused by the ABI itself, naming the parameter. */
static void test_null_arguments(void) {
  int r = 5;
  CHECK(kdx_ExecSQL(NULL, "select 1", &r) == KDX_ERROR_ARGUMENT);
  CHECK_STR(kdx_last_error_message(), "Argument 'data_name' is NULL");
  CHECK(r == 5);
  CHECK(kdx_GetDBNames(NULL) == KDX_ERROR_ARGUMENT);
  CHECK_STR(kdx_last_error_message(), "Argument 'names' is NULL");
  CHECK(kdx_string_list_create(NULL) == KDX_ERROR_ARGUMENT);
  CHECK(kdx_string_list_at(NULL, 0) == NULL);
  kdx_string_list_free(NULL);
  kdx_dataset_free(NULL);
  kdx_variant_free(NULL);
  kdx_string_free(NULL);
}

/* Settings: unknown names, values that do not parse, values the library refuses; the
 * value is never repeated in the text. */
static void test_settings(void) {
  CHECK(kdx_set_initial_setting("colour", "blue") == KDX_ERROR_ARGUMENT);
  CHECK_STR(kdx_last_error_message(), "Unknown setting 'colour'");
  CHECK(kdx_set_initial_setting("timeout_ms", "12abc") == KDX_ERROR_ARGUMENT);
  CHECK_STR(kdx_last_error_message(), "Invalid value for setting 'timeout_ms'");
  CHECK(kdx_set_initial_setting("verify_tls", "maybe") == KDX_ERROR_ARGUMENT);
  CHECK(kdx_set_initial_setting("key_text", "secretZZ") == KDX_ERROR);
  CHECK_STR(kdx_last_error_message(),
            "Invalid key text: 8 to 112 hexadecimal characters, an even number");
  CHECK(strstr(kdx_last_error_message(), "secretZZ") == NULL);
  CHECK(kdx_set_initial_setting("timeout_ms", "30000") == KDX_OK);
  CHECK(kdx_set_initial_setting("keep_connection", "true") == KDX_OK);
}

/* A service that is not there: the connection failure first, the transport's own text
 * once the link exists. */
static void test_connect_failures(void) {
  int connected = 7;
  CHECK(kdx_Connect("http://127.0.0.1:1/BIN", &connected) == KDX_ERROR);
  CHECK_STR(kdx_last_error_message(), kUnableToConnect);
  CHECK(connected == 7);
  CHECK(kdx_Connect("", &connected) == KDX_ERROR_TRANSPORT);
  CHECK(strlen(kdx_last_error_message()) > 0);
  CHECK(strcmp(kdx_last_error_message(), kUnableToConnect) != 0);
  CHECK(kdx_Disconnect() == KDX_OK);
  CHECK(kdx_Connect("not a url", NULL) == KDX_ERROR);
  CHECK_STR(kdx_last_error_message(), "Invalid URL format");
  CHECK(kdx_Disconnect() == KDX_OK);
}

static void test_catalogue(void) {
  kdx_string_list* list = NULL;
  CHECK(kdx_string_list_create(&list) == KDX_OK);
  CHECK(kdx_string_list_append(list, "stale") == KDX_OK);
  CHECK(kdx_GetTableNames("demo", list) == KDX_OK);
  CHECK(kdx_string_list_count(list) == 2);
  CHECK_STR(kdx_string_list_at(list, 0), "alpha");
  CHECK_STR(kdx_string_list_at(list, 1), "beta");
  CHECK(kdx_string_list_at(list, 2) == NULL);
  CHECK(kdx_GetDBNames(list) == KDX_OK);
  CHECK(kdx_string_list_count(list) == 2);
  CHECK_STR(kdx_string_list_at(list, 1), "other");
  kdx_string_list_free(list);

  char* text = NULL;
  CHECK(kdx_GetMSCatalogName("demo", &text) == KDX_OK);
  CHECK_STR(text, "main");
  kdx_string_free(text);
  CHECK(kdx_GetStoredProcText("demo", "p", &text) == KDX_OK);
  CHECK_STR(text, "begin end");
  kdx_string_free(text);
  CHECK(kdx_GetStoredProcText("demo", "p", NULL) == KDX_OK); /* result not wanted */
}

/* Each exception class has its code, with the exact text. */
static void test_error_classes(void) {
  int r = 5;
  CHECK(kdx_ExecSQL("demo", "delete from t", &r) == KDX_ERROR_SERVER);
  CHECK_STR(kdx_last_error_message(), "An exception was raised on the server: no such table: t");
  CHECK_STR(kdx_last_error_server_class(), "EDatabaseError");
  CHECK(r == 5);
  int32_t rows = 5;
  CHECK(kdx_ExecSQLRowCount("demo", "delete from t", &rows) == KDX_ERROR_SERVER);
  CHECK_STR(kdx_last_error_message(), "An exception was raised on the server: no such table: t");
  CHECK(rows == 5);
  CHECK(kdx_ExecSQLRowCount("demo", NULL, &rows) == KDX_ERROR_ARGUMENT);
  CHECK_STR(kdx_last_error_message(), "Argument 'sql' is NULL");

  CHECK(kdx_TableExists("demo", "t", &r) == KDX_ERROR_TRANSPORT);
  CHECK(starts_with(kdx_last_error_message(), "HTTP 503"));
  CHECK(strstr(kdx_last_error_message(), "busy") != NULL);
  CHECK_STR(kdx_last_error_server_class(), "");

  CHECK(kdx_ReadTextBlobToFile("demo", "t", "id", "1", "body", "/nonexistent-dir/f.txt", &r) ==
        KDX_ERROR_FILE);
  CHECK(starts_with(kdx_last_error_message(), "Cannot create file \"/nonexistent-dir/f.txt\"."));

  /* A success clears the error state. */
  CHECK(kdx_TestSQL("demo", "select 1", &r) == KDX_OK);
  CHECK(r == 1);
  CHECK_STR(kdx_last_error_message(), "");
  CHECK(kdx_last_error_code() == KDX_OK);
}

static void test_scalars(void) {
  int32_t n = 0;
  CHECK(kdx_GetIntegerFromSQL("demo", "select 42", &n) == KDX_OK);
  CHECK(n == 42);

  kdx_variant* v = NULL;
  CHECK(kdx_variant_create(&v) == KDX_OK);
  CHECK(kdx_variant_type_of(v) == KDX_VARIANT_EMPTY);
  CHECK(kdx_variant_is_null(v));
  CHECK(kdx_GetValueFromSQL("demo", "select 'héllo'", v) == KDX_OK);
  CHECK(kdx_variant_type_of(v) == KDX_VARIANT_STRING);
  CHECK(!kdx_variant_is_null(v));
  const char* text = NULL;
  size_t len = 0;
  CHECK(kdx_variant_text(v, &text, &len) == KDX_OK);
  CHECK_STR(text, "h\xC3\xA9llo");
  CHECK(len == 6);
  int64_t i = 0;
  CHECK(kdx_variant_to_int64(v, &i) == KDX_ERROR);
  CHECK(strlen(kdx_last_error_message()) > 0);
  kdx_variant_free(v);
}

static void test_datasets(void) {
  kdx_dataset* ds = NULL;
  kdx_variant* v = NULL;
  CHECK(kdx_dataset_create(&ds) == KDX_OK);
  CHECK(kdx_variant_create(&v) == KDX_OK);
  CHECK(!kdx_dataset_active(ds));
  int has_rows = 0;
  CHECK(kdx_GetDataset("demo", "select id, name from people", ds, &has_rows) == KDX_OK);
  CHECK(has_rows == 1);
  CHECK(kdx_dataset_active(ds));
  CHECK(kdx_dataset_field_count(ds) == 2);
  CHECK_STR(kdx_dataset_field_name(ds, 0), "id");
  CHECK_STR(kdx_dataset_field_name(ds, 1), "name");
  CHECK(kdx_dataset_field_name(ds, 2) == NULL);
  CHECK(kdx_dataset_field_type(ds, 0) == KDX_FIELD_INTEGER);
  CHECK(kdx_dataset_field_type(ds, 1) == KDX_FIELD_STRING);
  CHECK(kdx_dataset_field_type(ds, -1) == -1);
  CHECK(kdx_dataset_field_size(ds, 1) == 20);
  CHECK(kdx_dataset_field_index(ds, "NAME") == 1);
  CHECK(kdx_dataset_field_index(ds, "nope") == -1);
  CHECK(kdx_dataset_record_count(ds) == 2);

  /* Positioned on the first record; walk both. */
  CHECK(kdx_dataset_recno(ds) == 0);
  const char* text = NULL;
  int64_t id = 0;
  CHECK(kdx_dataset_value(ds, 0, v) == KDX_OK);
  CHECK(kdx_variant_to_int64(v, &id) == KDX_OK && id == 1);
  CHECK(kdx_dataset_value(ds, 1, v) == KDX_OK);
  CHECK(kdx_variant_text(v, &text, NULL) == KDX_OK);
  CHECK_STR(text, "Ada");
  kdx_dataset_next(ds);
  CHECK(!kdx_dataset_eof(ds));
  CHECK(kdx_dataset_value(ds, 1, v) == KDX_OK);
  CHECK(kdx_variant_type_of(v) == KDX_VARIANT_NULL);
  kdx_dataset_next(ds);
  CHECK(kdx_dataset_eof(ds));
  CHECK(kdx_dataset_value(ds, 5, v) == KDX_ERROR);
  CHECK_STR(kdx_last_error_message(), "Field index 5 out of range");
  CHECK(kdx_dataset_move_to(ds, 0) == KDX_OK);
  CHECK(kdx_dataset_move_to(ds, 9) == KDX_ERROR);

  /* The second answer is no data stream: a decode failure. */
  has_rows = 5;
  CHECK(kdx_GetDataset("demo", "select 1", ds, &has_rows) == KDX_ERROR_DECODE);
  CHECK_STR(kdx_last_error_message(), "Invalid data stream: it does not begin with \"DABIN100\"");
  CHECK(has_rows == 5);
  kdx_variant_free(v);
  kdx_dataset_free(ds);
}

static void test_pump_and_jobs(void) {
  kdx_string_list* src = NULL;
  kdx_string_list* dst = NULL;
  CHECK(kdx_string_list_create(&src) == KDX_OK);
  CHECK(kdx_string_list_create(&dst) == KDX_OK);
  kdx_string_list_append(src, "a");
  kdx_string_list_append(dst, "b");
  int r = 0;
  CHECK(kdx_PumpData("demo", "other", "select a from t", "u", src, dst, 0, &r) == KDX_OK);
  CHECK(r == 1);
  CHECK(kdx_PumpData("demo", "other", "select a from t", "u", NULL, dst, 0, &r) ==
        KDX_ERROR_ARGUMENT);
  CHECK_STR(kdx_last_error_message(), "Argument 'source_fields' is NULL");
  kdx_string_list_free(src);
  kdx_string_list_free(dst);

  int32_t id = 0, status = -9;
  char* message = NULL;
  CHECK(kdx_ExternalDataInit("demo", "other", "me", "pw", "INTO t SELECT 1", &id) == KDX_OK);
  CHECK(id == 7);
  CHECK(kdx_ExternalDataStatus(id, &status, &message) == KDX_OK);
  CHECK(status == 2);
  CHECK_STR(message, "done \xC3\xBC"); /* UTF-16 from the service, UTF-8 here */
  kdx_string_free(message);
  CHECK(kdx_ExternalDataCancel(id) == KDX_OK);

  message = (char*)"untouched";
  CHECK(kdx_BespokeDataStatus(1, &status, &message) == KDX_ERROR_SERVER);
  CHECK_STR(kdx_last_error_message(),
            "An exception was raised on the server: No answer scripted for BespokeDataStatus");
  CHECK_STR(kdx_last_error_server_class(), "EScriptedServer");
  CHECK(message == NULL);
}

/* The error state belongs to the thread: another thread sees its own (empty) state. */
static void* other_thread(void* arg) {
  char* seen = (char*)arg;
  snprintf(seen, 128, "%d:%s", kdx_last_error_code(), kdx_last_error_message());
  return NULL;
}

static void test_error_state_per_thread(void) {
  CHECK(kdx_ExecSQL("demo", "x", NULL) == KDX_ERROR_SERVER);
  char seen[128] = "";
  pthread_t t;
  CHECK(pthread_create(&t, NULL, other_thread, seen) == 0);
  pthread_join(t, NULL);
  CHECK_STR(seen, "0:");
  CHECK(kdx_last_error_code() == KDX_ERROR_SERVER);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s SCRIPTED_SERVICE\n", argv[0]);
    return 2;
  }
  CHECK(kdx_version()[0] != '\0');
  test_not_connected();
  test_null_arguments();
  test_settings();
  test_connect_failures();

  harness service;
  if (harness_start(&service, argv[1]) != 0) return 1;
  int connected = 0;
  CHECK(kdx_Connect(service.url, &connected) == KDX_OK);
  CHECK(connected == 1);
  test_catalogue();
  test_error_classes();
  test_scalars();
  test_datasets();
  test_pump_and_jobs();
  test_error_state_per_thread();

  CHECK(kdx_Disconnect() == KDX_OK);
  CHECK(kdx_GetDBNames(NULL) == KDX_ERROR_ARGUMENT);
  kdx_string_list* list = NULL;
  kdx_string_list_create(&list);
  CHECK(kdx_GetDBNames(list) == KDX_ERROR);
  CHECK_STR(kdx_last_error_message(), kNotConnected);
  kdx_string_list_free(list);
  harness_stop(&service);
  return harness_summary();
}
