/* The C ABI (kdx/kdx.h) from C: results through the handles, an error code per exception
 * class with the library's exact text and cause, per-thread error state, NULL arguments,
 * settings by name, sessions, rows in batches, the key file reader, cancel.
 * Runs against the scripted service of scripted_service_main.cc (path in argv[1]). */
#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "harness.h"
#include "kdx/kdx.h"

/* Exercises the library through its C entry points in two phases. main first runs the checks that
   need no service (refused arguments, settings, the key file, failed connections), then starts the
   scripted service, connects the library-wide session and runs the remaining tests over that one
   connection. Settings and connection state are shared by the whole process, so the order of the
   tests matters: a test that changes the key text or cipher puts it back, and the connection
   failures end with a disconnect. Tests that open sessions of their own leave the library-wide one
   connected, and main closes it last. */
static const char kNotConnected[] = "You have not connected to the database";
static const char kUnableToConnect[] =
    "Unable to connect to server. \r\nIs the Kedrix Data Service running ?";

/* A NULL s gives 0, so a missing text fails the check instead of crashing in strncmp. */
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

  /* The entry is added again so that the count of 0 below is the work of GetViewNames, whatever
     the call before it left in the list. */
  CHECK(kdx_string_list_append(list, "stale") == KDX_OK);
  CHECK(kdx_GetViewNames("demo", list) == KDX_ERROR);
  CHECK(kdx_string_list_count(list) == 0);
  CHECK_STR(kdx_last_error_message(), kNotConnected);

  /* The pointer starts non-NULL so that the NULL check proves the failing call wrote to it. The
     literal is neither modified nor freed, which is why casting away const does no harm here. */
  char* name = (char*)"untouched";
  CHECK(kdx_GetMSCatalogName("demo", &name) == KDX_ERROR);
  CHECK(name == NULL); /* output strings are NULL after a failure */
  kdx_string_list_free(list);
}

/* NULL arguments are refused by the ABI itself, naming the parameter. */
static void test_null_arguments(void) {
  /* 5 is neither of the results 0 and 1, so finding it unchanged shows that a refused call leaves
     a numeric output alone. String outputs differ: they are set to NULL on failure. */
  int r = 5;
  CHECK(kdx_ExecSQL(NULL, "select 1", &r) == KDX_ERROR_ARGUMENT);
  CHECK_STR(kdx_last_error_message(), "Argument 'data_name' is NULL");
  CHECK(r == 5);
  CHECK(kdx_GetDBNames(NULL) == KDX_ERROR_ARGUMENT);
  CHECK_STR(kdx_last_error_message(), "Argument 'names' is NULL");
  CHECK(kdx_string_list_create(NULL) == KDX_ERROR_ARGUMENT);
  /* This function returns the text itself and has no room for an error code, so a NULL list gives
     NULL. */
  CHECK(kdx_string_list_at(NULL, 0) == NULL);
  /* The free functions accept NULL as free() does, so a host can clean up without testing each
     handle. */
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
  /* The text begins with a valid number, so this passes only if the whole text has to parse, not
     just its leading digits. */
  CHECK(kdx_set_initial_setting("timeout_ms", "12abc") == KDX_ERROR_ARGUMENT);
  CHECK_STR(kdx_last_error_message(), "Invalid value for setting 'timeout_ms'");
  CHECK(kdx_set_initial_setting("verify_tls", "maybe") == KDX_ERROR_ARGUMENT);
  /* "secretZZ" has 8 characters, an allowed and even length, so it is the letters outside 0-9 and
     A-F that get it refused. The text parses as a string and the library itself refuses it, hence
     KDX_ERROR and not KDX_ERROR_ARGUMENT. */
  CHECK(kdx_set_initial_setting("key_text", "secretZZ") == KDX_ERROR);
  CHECK_STR(kdx_last_error_message(),
            "Invalid key text: 8 to 112 hexadecimal characters, an even number");
  CHECK(strstr(kdx_last_error_message(), "secretZZ") == NULL);
  CHECK(kdx_set_initial_setting("timeout_ms", "30000") == KDX_OK);
  CHECK(kdx_set_initial_setting("keep_connection", "true") == KDX_OK);
}

/* Every field of kdx::TransportSettings has a name: the library's list and this table hold
 * the same names, and each takes a good value and refuses a bad one. The good values are
 * those the rest of the test runs with. */
static void test_every_setting_by_name(void) {
  /* Several bad values sit just past a limit: "8A4F2C7" has 7 digits, which is both odd and under
     8; 65536 is one more than 16 bits hold; 18446744073709551616 is 2^64, one more than 64 bits
     hold. */
  static const struct {
    const char* name;
    const char* good;
    const char* bad; /* NULL: every text is a value */
    /* KDX_ERROR_ARGUMENT where the text does not parse as the setting's type, KDX_ERROR where it
       parses but the library refuses the value. Not read when bad is NULL. */
    int bad_code;
  } cases[] = {
      {"target_url", "http://localhost:8000/BIN", "no url", KDX_ERROR},
      {"user_agent", "kdx c test", NULL, 0},
      {"timeout_ms", "30000", "30s", KDX_ERROR_ARGUMENT},
      {"key_text", "8A4F2C71", "8A4F2C7", KDX_ERROR},
      {"key_number", "0", "65536", KDX_ERROR_ARGUMENT},
      {"use_compression", "true", "yes", KDX_ERROR_ARGUMENT},
      {"min_size_for_compression", "4096", "-1", KDX_ERROR_ARGUMENT},
      {"keep_connection", "true", "2", KDX_ERROR_ARGUMENT},
      {"verify_tls", "1", "", KDX_ERROR_ARGUMENT},
      {"tls_ca_file", "", NULL, 0},
      {"max_answer_size", "2147483647", "18446744073709551616", KDX_ERROR_ARGUMENT},
      {"cipher", "blowfish", "aes", KDX_ERROR_ARGUMENT},
      {"stream_answers", "true", "on", KDX_ERROR_ARGUMENT},
  };
  const size_t n = sizeof cases / sizeof cases[0];
  /* kdx_setting_name gives NULL past the last name, which ends the count; the list has no separate
     length to ask for. */
  size_t listed = 0;
  while (kdx_setting_name(listed)) ++listed;
  /* Equal counts, together with the search below finding each listed name in the table, mean that
     neither side has a name the other lacks, as long as no name is repeated. A setting added to
     the library needs a row here. */
  CHECK(listed == n);
  for (size_t i = 0; i < listed; ++i) {
    int found = 0;
    for (size_t j = 0; j < n; ++j) found |= strcmp(kdx_setting_name(i), cases[j].name) == 0;
    /* The setting's name is passed where the text of a check would go, so the report tells which
       one failed; a plain CHECK in the loop would show the same expression for each row. */
    if (!found) harness_check(0, __FILE__, __LINE__, kdx_setting_name(i));
  }
  /* The good value goes in before the bad one, so the run continues on the good values only
     because a refused value leaves the setting as it was. */
  for (size_t i = 0; i < n; ++i) {
    if (kdx_set_initial_setting(cases[i].name, cases[i].good) != KDX_OK)
      harness_check(0, __FILE__, __LINE__, cases[i].name);
    if (!cases[i].bad) continue;
    if (kdx_set_initial_setting(cases[i].name, cases[i].bad) != cases[i].bad_code)
      harness_check(0, __FILE__, __LINE__, cases[i].name);
    /* Only the parse failures share one text built from the name. The KDX_ERROR rows carry a text
       of the library's own for that setting, so just their code is compared. */
    if (cases[i].bad_code == KDX_ERROR_ARGUMENT) {
      char want[96];
      snprintf(want, sizeof want, "Invalid value for setting '%s'", cases[i].name);
      CHECK_STR(kdx_last_error_message(), want);
    }
  }
  /* The other cipher is a name too. */
  CHECK(kdx_set_initial_setting("cipher", "aes256gcm") == KDX_OK);
  /* Back to the cipher in the table, since the later tests talk to the service with the settings
     left here. */
  CHECK(kdx_set_initial_setting("cipher", "blowfish") == KDX_OK);
}

/* What a host learns of a failed connection: a stopped service and a wrong key text give
 * the same code and text, and differ in their cause. */
static void test_connection_causes(const char* url) {
  static const struct {
    const char* key_text;
    /* 0 connects to port 1 of the local machine, where no listener is expected; 1 uses the running
       service, so only the key text is wrong. */
    int use_service;
    int http_status;
    /* NULL where the wording of the cause is not fixed by this test; it must then only be
       non-empty and differ from the outer message. */
    const char* cause_prefix;
  } cases[] = {
      {"8A4F2C71", 0, 0, NULL},                     /* nothing listens there */
      {"00112233", 1, 400, "HTTP 400 Bad Request"}, /* the service refuses the envelope */
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* The key text is set before the session is created, so that the session starts out with it.
       The library-wide session is already connected and takes no part in this test. */
    CHECK(kdx_set_initial_setting("key_text", cases[i].key_text) == KDX_OK);
    kdx_session* s = NULL;
    CHECK(kdx_session_new(&s) == KDX_OK);
    CHECK(kdx_session_Connect(s, cases[i].use_service ? url : "http://127.0.0.1:1/BIN", NULL) ==
          KDX_ERROR);
    CHECK_STR(kdx_last_error_message(), kUnableToConnect);
    CHECK_STR(kdx_last_error_class(), "ConnectionException");
    CHECK_STR(kdx_last_error_cause_class(), "TransportException");
    CHECK(kdx_last_http_status() == cases[i].http_status);
    CHECK(strlen(kdx_last_error_cause()) > 0);
    CHECK(strcmp(kdx_last_error_cause(), kUnableToConnect) != 0);
    if (cases[i].cause_prefix) CHECK(starts_with(kdx_last_error_cause(), cases[i].cause_prefix));
    kdx_session_free(s);
  }
  /* The sessions opened by the later tests need the key text the service accepts; leaving
     "00112233" in place would make their Connect fail. */
  CHECK(kdx_set_initial_setting("key_text", "8A4F2C71") == KDX_OK);
}

/* The key file reader: one line end dropped; a missing file names itself, and the output
 * is NULL after a failure. */
static void test_key_file(void) {
  /* mkstemp replaces the six X characters in place, so this must be a writable array and not a
     pointer to a literal. Afterwards path holds the real file name. */
  char path[] = "/tmp/kdx-c-key-XXXXXX";
  const int fd = mkstemp(path);
  CHECK(fd >= 0);
  /* 8 digits plus CR and LF make 10 bytes. The reader must drop both characters of the line end to
     return "00112233". */
  CHECK(write(fd, "00112233\r\n", 10) == 10);
  close(fd);
  char* key = NULL;
  CHECK(kdx_read_key_file(path, &key) == KDX_OK);
  CHECK_STR(key, "00112233");
  kdx_string_free(key);
  /* Removing the file lets the same path serve for the missing-file case below. */
  unlink(path);

  key = (char*)"untouched";
  CHECK(kdx_read_key_file(path, &key) == KDX_ERROR_FILE);
  CHECK(key == NULL);
  char want[96];
  /* Only the start of the message is compared, because what follows the colon is not fixed here.
     The expected text is 46 characters, well within the buffer. */
  snprintf(want, sizeof want, "Cannot open key file \"%s\": ", path);
  CHECK(starts_with(kdx_last_error_message(), want));
  CHECK_STR(kdx_last_error_class(), "FileException");
  CHECK(kdx_read_key_file(NULL, &key) == KDX_ERROR_ARGUMENT);
}

/* A service that is not there: the connection failure first, the transport's own text
 * once the link exists. */
static void test_connect_failures(void) {
  /* 7 is neither 0 nor 1, so the check below shows that a failed Connect does not write the flag. */
  int connected = 7;
  CHECK(kdx_Connect("http://127.0.0.1:1/BIN", &connected) == KDX_ERROR);
  CHECK_STR(kdx_last_error_message(), kUnableToConnect);
  CHECK(connected == 7);
  /* There is no Disconnect after the failed call above, and its link remains. This failure
     therefore comes with the transport's own code and text, so the order of the two calls is part
     of the test. */
  CHECK(kdx_Connect("", &connected) == KDX_ERROR_TRANSPORT);
  CHECK(strlen(kdx_last_error_message()) > 0);
  CHECK(strcmp(kdx_last_error_message(), kUnableToConnect) != 0);
  /* Disconnect succeeds even though no Connect did, and it drops the link, so the next Connect
     starts afresh and reports the bad URL as a first connection would. */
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
  /* A count of 2 and not 3 shows that the call replaced the "stale" entry instead of adding to it.
     The GetDBNames call below reuses the filled list for the same reason. */
  CHECK(kdx_string_list_count(list) == 2);
  CHECK_STR(kdx_string_list_at(list, 0), "alpha");
  CHECK_STR(kdx_string_list_at(list, 1), "beta");
  /* Valid indexes are 0 to 1 here; an index equal to the count already gives NULL. */
  CHECK(kdx_string_list_at(list, 2) == NULL);
  CHECK(kdx_GetDBNames(list) == KDX_OK);
  CHECK(kdx_string_list_count(list) == 2);
  CHECK_STR(kdx_string_list_at(list, 1), "other");
  kdx_string_list_free(list);

  char* text = NULL;
  CHECK(kdx_GetMSCatalogName("demo", &text) == KDX_OK);
  CHECK_STR(text, "main");
  /* The caller owns each returned string and must release it with kdx_string_free before the
     pointer is reused for the next call, or the first string leaks. */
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
  CHECK_STR(kdx_last_error_class(), "ServerException");
  /* A server error wraps no other exception here, so its cause is its own message. Compare the
     connection failures, where the cause differs from the message. */
  CHECK_STR(kdx_last_error_cause(), kdx_last_error_message());
  CHECK_STR(kdx_last_sql_state(), ""); /* this service sends none */
  CHECK(kdx_last_http_status() == 0);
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
  /* Empty again after the EDatabaseError above: a new failure replaces the whole error state, so
     no detail of an earlier one lingers. */
  CHECK_STR(kdx_last_error_server_class(), "");
  CHECK_STR(kdx_last_error_class(), "TransportException");
  CHECK(kdx_last_http_status() == 503);

  /* The directory does not exist, so the failure is in creating the local file and has the file
     code, not a server or transport one. */
  CHECK(kdx_ReadTextBlobToFile("demo", "t", "id", "1", "body", "/nonexistent-dir/f.txt", &r) ==
        KDX_ERROR_FILE);
  CHECK(starts_with(kdx_last_error_message(), "Cannot create file \"/nonexistent-dir/f.txt\"."));

  /* A success clears the error state. */
  CHECK(kdx_TestSQL("demo", "select 1", &r) == KDX_OK);
  CHECK(r == 1);
  CHECK_STR(kdx_last_error_message(), "");
  CHECK(kdx_last_error_code() == KDX_OK);
  CHECK_STR(kdx_last_error_class(), "");
  CHECK_STR(kdx_last_error_cause(), "");
  CHECK(kdx_last_http_status() == 0);
}

static void test_scalars(void) {
  int32_t n = 0;
  CHECK(kdx_GetIntegerFromSQL("demo", "select 42", &n) == KDX_OK);
  CHECK(n == 42);

  kdx_variant* v = NULL;
  CHECK(kdx_variant_create(&v) == KDX_OK);
  CHECK(kdx_variant_type_of(v) == KDX_VARIANT_EMPTY);
  /* A fresh variant has type EMPTY and still counts as null, so is_null alone does not tell EMPTY
     from the NULL type of a database value. */
  CHECK(kdx_variant_is_null(v));
  CHECK(kdx_GetValueFromSQL("demo", "select 'héllo'", v) == KDX_OK);
  CHECK(kdx_variant_type_of(v) == KDX_VARIANT_STRING);
  CHECK(!kdx_variant_is_null(v));
  const char* text = NULL;
  size_t len = 0;
  CHECK(kdx_variant_text(v, &text, &len) == KDX_OK);
  /* The accented letter takes two bytes in UTF-8, so the five characters have a length of 6. The
     hex escape ends at the l, which is not a hexadecimal digit. */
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
  /* Out-of-range columns give NULL for a name and -1 for a type; neither function returns an error
     code. */
  CHECK(kdx_dataset_field_type(ds, -1) == -1);
  CHECK(kdx_dataset_field_size(ds, 1) == 20);
  /* The column is called "name", so finding it as "NAME" shows that the lookup ignores case. */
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
  /* The second record has a database NULL in this column, reported as type NULL and not as an
     empty string. */
  CHECK(kdx_variant_type_of(v) == KDX_VARIANT_NULL);
  /* End of data comes one step past the last record: after the first next the second of the two
     records is current, and only this one sets eof. */
  kdx_dataset_next(ds);
  CHECK(kdx_dataset_eof(ds));
  CHECK(kdx_dataset_value(ds, 5, v) == KDX_ERROR);
  CHECK_STR(kdx_last_error_message(), "Field index 5 out of range");
  /* Going back to record 0 works from the end position too. Record 9 is refused because the
     dataset holds 2. */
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

  /* -9 is not a status this test expects, so the check for 2 proves that the call filled it in.
     The id from Init is the handle passed to Status and Cancel. */
  int32_t id = 0, status = -9;
  char* message = NULL;
  CHECK(kdx_ExternalDataInit("demo", "other", "me", "pw", "INTO t SELECT 1", &id) == KDX_OK);
  CHECK(id == 7);
  CHECK(kdx_ExternalDataStatus(id, &status, &message) == KDX_OK);
  CHECK(status == 2);
  CHECK_STR(message, "done \xC3\xBC"); /* UTF-16 from the service, UTF-8 here */
  kdx_string_free(message);
  CHECK(kdx_ExternalDataCancel(id) == KDX_OK);

  /* Set to a non-NULL value after the free, so the last check shows that a server error also
     resets a string output. The script has no answer for this call, and the service's own
     exception supplies the error. */
  message = (char*)"untouched";
  CHECK(kdx_BespokeDataStatus(1, &status, &message) == KDX_ERROR_SERVER);
  CHECK_STR(kdx_last_error_message(),
            "An exception was raised on the server: No answer scripted for BespokeDataStatus");
  CHECK_STR(kdx_last_error_server_class(), "EScriptedServer");
  CHECK(message == NULL);
}

/* Rows in batches: what a host's callback sees, and how it stops the read. */
typedef struct batches {
  int64_t rows;
  int64_t sum;
  int calls;
  /* Number of batches after which the callback asks for the read to end. */
  int stop_after; /* 0: never */
  /* Starts at 1 and is only ever ANDed, so a single wrong batch leaves it 0 for the rest of the
     read. */
  int fields_ok;
} batches;

static int on_batch(void* context, kdx_dataset* batch) {
  batches* b = (batches*)context;
  kdx_variant* v = NULL;
  ++b->calls;
  /* The column count is tested first, so strcmp runs only when column 0 exists. Record number 0
     shows that each batch arrives positioned on its first record and is numbered from 0, not from
     the start of the whole result. */
  b->fields_ok &= kdx_dataset_field_count(batch) == 1 &&
                  strcmp(kdx_dataset_field_name(batch, 0), "n") == 0 &&
                  kdx_dataset_recno(batch) == 0;
  kdx_variant_create(&v);
  for (; !kdx_dataset_eof(batch); kdx_dataset_next(batch)) {
    int64_t n = 0;
    kdx_dataset_value(batch, 0, v);
    kdx_variant_to_int64(v, &n);
    b->sum += n;
    ++b->rows;
  }
  kdx_variant_free(v);
  /* Non-zero ends the read. The batch has been counted by now, so with stop_after 2 the second
     call returns 1 and its rows are included in the totals. The batch is not freed here; only the
     variant belongs to the callback. */
  return b->stop_after != 0 && b->calls >= b->stop_after;
}

/* Both the given session and the library-wide one must be connected, as the cases use one or the
   other. */
static void test_read_rows(kdx_session* session) {
  /* Expected calls are the 10000 rows divided by the batch size, rounded up: 1000 gives 10, and
     4096 gives 3 batches of 4096, 4096 and 1808. Stopping after two batches of 2500 gives 5000
     rows. */
  static const struct {
    int on_session;
    int32_t batch_rows;
    int stop_after;
    int64_t want_rows;
    int want_calls;
  } cases[] = {
      {0, 1000, 0, 10000, 10}, /* every row, in batches of 1000 */
      {1, 0, 0, 10000, 3},     /* the default batch: 4096 rows */
      {1, 2500, 2, 5000, 2},   /* the host stops after two batches */
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    batches b = {0, 0, 0, cases[i].stop_after, 1};
    int64_t rows = -1;
    const int rc = cases[i].on_session
                       ? kdx_session_read_rows(session, "demo", "select n from many", -1,
                                               cases[i].batch_rows, 0, on_batch, &b, &rows)
                       : kdx_read_rows("demo", "select n from many", -1, cases[i].batch_rows, 0,
                                       on_batch, &b, &rows);
    /* A read stopped by the callback is a success, not a cancelled call, and the row count
       includes the batch that stopped it. */
    CHECK(rc == KDX_OK);
    CHECK(rows == cases[i].want_rows);
    CHECK(b.rows == cases[i].want_rows);
    CHECK(b.calls == cases[i].want_calls);
    /* Column n runs from 1 upwards, so the sum must be N(N+1)/2: 50005000 for 10000 rows, 12502500
       for 5000. A row lost and another repeated would pass the count but not this. */
    CHECK(b.sum == cases[i].want_rows * (cases[i].want_rows + 1) / 2);
    CHECK(b.fields_ok);
  }
  batches b = {0, 0, 0, 0, 1};
  int64_t rows = -1;
  /* The answer fails to decode before any batch is delivered, so the callback is not called and
     rows keeps its -1. */
  CHECK(kdx_read_rows("demo", "select 1", -1, 0, 0, on_batch, &b, &rows) == KDX_ERROR_DECODE);
  CHECK(b.calls == 0);
  CHECK(rows == -1);
  CHECK(kdx_read_rows("demo", "select n from many", -1, 0, 0, NULL, NULL, NULL) ==
        KDX_ERROR_ARGUMENT);
  CHECK_STR(kdx_last_error_message(), "Argument 'on_batch' is NULL");
  /* A batch size of 0 selects the default, but a negative one is refused. */
  CHECK(kdx_read_rows("demo", "select n from many", -1, -1, 0, on_batch, &b, NULL) == KDX_ERROR);
  CHECK(starts_with(kdx_last_error_message(), "Invalid row read options"));
}

/* Sessions: each has a module of its own, independent of the library-wide session's. */
static void test_sessions(const char* url) {
  kdx_session* s = NULL;
  kdx_string_list* list = NULL;
  CHECK(kdx_session_new(&s) == KDX_OK);
  CHECK(kdx_string_list_create(&list) == KDX_OK);
  CHECK(kdx_session_GetTableNames(NULL, "demo", list) == KDX_ERROR_ARGUMENT);
  CHECK_STR(kdx_last_error_message(), "Argument 'session' is NULL");
  /* The library-wide session is connected at this point, so this failure shows that a new session
     does not borrow its connection. */
  CHECK(kdx_session_GetTableNames(s, "demo", list) == KDX_ERROR);
  CHECK_STR(kdx_last_error_message(), kNotConnected);
  CHECK(!kdx_session_connected(s));

  int connected = 0;
  CHECK(kdx_session_Connect(s, url, &connected) == KDX_OK);
  CHECK(connected == 1 && kdx_session_connected(s));
  CHECK(kdx_session_GetTableNames(s, "demo", list) == KDX_OK);
  CHECK(kdx_string_list_count(list) == 2);
  int32_t n = 0;
  CHECK(kdx_session_GetIntegerFromSQL(s, "demo", "select 42", &n) == KDX_OK);
  CHECK(n == 42);
  kdx_dataset* ds = NULL;
  int has_rows = 0;
  CHECK(kdx_dataset_create(&ds) == KDX_OK);
  CHECK(kdx_session_GetDataset(s, "demo", "select id, name from people", ds, &has_rows) == KDX_OK);
  CHECK(has_rows == 1 && kdx_dataset_record_count(ds) == 2);
  kdx_dataset_free(ds);
  CHECK(kdx_session_ExecSQL(s, "demo", "delete from t", NULL) == KDX_ERROR_SERVER);
  CHECK_STR(kdx_last_error_server_class(), "EDatabaseError");

  /* Runs here because it needs s connected, before the Disconnect below. */
  test_read_rows(s);

  /* Disconnecting the session leaves the library-wide session connected. */
  CHECK(kdx_session_Disconnect(s) == KDX_OK);
  CHECK(kdx_session_GetTableNames(s, "demo", list) == KDX_ERROR);
  CHECK_STR(kdx_last_error_message(), kNotConnected);
  CHECK(kdx_GetTableNames("demo", list) == KDX_OK);
  kdx_string_list_free(list);
  kdx_session_free(s);
  kdx_session_free(NULL);
}

/* Cancel: a call held by the service ends at once with KDX_ERROR_CANCELLED, and the
 * session serves the next call; outside a call a cancel does nothing. */
typedef struct held_call {
  kdx_session* session;
  int rc;
  /* A copy of the class name, because the error state belongs to the worker thread and the main
     thread cannot ask for it after the join. */
  char error_class[64];
} held_call;

static void* run_held_call(void* arg) {
  held_call* h = (held_call*)arg;
  kdx_string_list* list = NULL;
  kdx_string_list_create(&list);
  h->rc = kdx_session_GetProcedureNames(h->session, "demo", list);
  /* Taken straight after the call, before another library call on this thread can replace the
     error state. */
  snprintf(h->error_class, sizeof h->error_class, "%s", kdx_last_error_class());
  kdx_string_list_free(list);
  return NULL;
}

static void test_cancel(harness* service) {
  kdx_session* s = NULL;
  kdx_string_list* list = NULL;
  CHECK(kdx_session_new(&s) == KDX_OK);
  CHECK(kdx_string_list_create(&list) == KDX_OK);
  CHECK(kdx_session_Connect(s, service->url, NULL) == KDX_OK);

  /* Idle: nothing to cancel, and the next call is not cancelled. */
  kdx_session_cancel(s);
  kdx_cancel();
  kdx_session_cancel(NULL);
  CHECK(kdx_session_GetTableNames(s, "demo", list) == KDX_OK);

  /* The worker writes to this local through its pointer, so the thread must be joined before h is
     read or the function returns. The session must also outlive the call. */
  held_call h = {s, -1, ""};
  pthread_t t;
  CHECK(pthread_create(&t, NULL, run_held_call, &h) == 0);
  /* Waits until the service reports that it holds the request. A cancel sent earlier could find
     the session idle and do nothing, and the join below would then wait on a call that nobody
     ends. */
  CHECK(harness_wait_line(service, "holding GetProcedureNames") == 0);
  kdx_session_cancel(s);
  pthread_join(t, NULL);
  CHECK(h.rc == KDX_ERROR_CANCELLED);
  CHECK_STR(h.error_class, "CancelledException");

  CHECK(kdx_session_GetTableNames(s, "demo", list) == KDX_OK);
  CHECK(kdx_string_list_count(list) == 2);
  kdx_string_list_free(list);
  kdx_session_free(s);
}

/* The error state belongs to the thread: another thread sees its own (empty) state. */
static void* other_thread(void* arg) {
  char* seen = (char*)arg;
  /* 128 is the size of the caller's array and must change with it; sizeof seen would give only the
     size of the pointer. */
  snprintf(seen, 128, "%d:%s", kdx_last_error_code(), kdx_last_error_message());
  return NULL;
}

static void test_error_state_per_thread(void) {
  CHECK(kdx_ExecSQL("demo", "x", NULL) == KDX_ERROR_SERVER);
  char seen[128] = "";
  pthread_t t;
  CHECK(pthread_create(&t, NULL, other_thread, seen) == 0);
  pthread_join(t, NULL);
  /* Code 0 with an empty message, although the main thread has just failed. The check after it
     shows that the other thread's calls left the main thread's error in place. */
  CHECK_STR(seen, "0:");
  CHECK(kdx_last_error_code() == KDX_ERROR_SERVER);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s SCRIPTED_SERVICE\n", argv[0]);
    return 2;
  }
  CHECK(kdx_version()[0] != '\0');
  /* Has to come before any Connect in the process, as it relies on the library-wide session having
     no connection yet. */
  test_not_connected();
  test_null_arguments();
  test_settings();
  test_every_setting_by_name();
  test_key_file();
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
  test_connection_causes(service.url);
  test_sessions(service.url);
  test_cancel(&service);

  CHECK(kdx_Disconnect() == KDX_OK);
  /* The argument check comes before the connection check: with no connection, a NULL list still
     gives the argument error, and a valid list gives the not-connected one. */
  CHECK(kdx_GetDBNames(NULL) == KDX_ERROR_ARGUMENT);
  kdx_string_list* list = NULL;
  kdx_string_list_create(&list);
  CHECK(kdx_GetDBNames(list) == KDX_ERROR);
  CHECK_STR(kdx_last_error_message(), kNotConnected);
  kdx_string_list_free(list);
  harness_stop(&service);
  return harness_summary();
}
