/* A host that loads libkdxserviceif at run time with dlopen and calls it through the C
 * ABI only: argv[1] is the library, argv[2] the scripted service (scripted_service_main.cc).
 * Checks that the entry points resolve by name, that calls and error texts cross, and that
 * the library unloads cleanly while a client module still exists. */
#define _POSIX_C_SOURCE 200809L
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "harness.h"
#include "kdx/kdx.h"

/* The entry points used, looked up by name. */
typedef struct api {
  const char* (*version)(void);
  const char* (*last_error_message)(void);
  int (*Connect)(const char*, int*);
  int (*Disconnect)(void);
  int (*ExecSQL)(const char*, const char*, int*);
  int (*GetTableNames)(const char*, kdx_string_list*);
  int (*string_list_create)(kdx_string_list**);
  size_t (*string_list_count)(const kdx_string_list*);
  const char* (*string_list_at)(const kdx_string_list*, size_t);
  void (*string_list_free)(kdx_string_list*);
} api;

static int load(void* lib, api* a) {
  /* A data pointer from dlsym converted to a function pointer, as POSIX allows. */
#define LOAD(field, symbol)                           \
  do {                                                \
    void* p = dlsym(lib, symbol);                     \
    if (!p) {                                         \
      fprintf(stderr, "missing symbol %s\n", symbol); \
      return -1;                                      \
    }                                                 \
    memcpy(&a->field, &p, sizeof p);                  \
  } while (0)
  LOAD(version, "kdx_version");
  LOAD(last_error_message, "kdx_last_error_message");
  LOAD(Connect, "kdx_Connect");
  LOAD(Disconnect, "kdx_Disconnect");
  LOAD(ExecSQL, "kdx_ExecSQL");
  LOAD(GetTableNames, "kdx_GetTableNames");
  LOAD(string_list_create, "kdx_string_list_create");
  LOAD(string_list_count, "kdx_string_list_count");
  LOAD(string_list_at, "kdx_string_list_at");
  LOAD(string_list_free, "kdx_string_list_free");
#undef LOAD
  return 0;
}

/* Every operation in both forms: kdx_NAME on the library-wide session and
 * kdx_session_NAME on a host's session. */
static const char* const kOperations[] = {"Connect",
                                          "Disconnect",
                                          "GetDataset",
                                          "GetLimitedDataset",
                                          "GetDatasetEx",
                                          "ExecSQL",
                                          "ExecSQLRowCount",
                                          "ExecSQLEx",
                                          "TestSQL",
                                          "TableExists",
                                          "GetIntegerFromSQL",
                                          "GetValueFromSQL",
                                          "MakeTable",
                                          "PrepareTable",
                                          "GetDBNames",
                                          "GetTableNames",
                                          "GetProcedureNames",
                                          "GetViewNames",
                                          "GetMSCatalogName",
                                          "GetStoredProcText",
                                          "ReadTextBlob",
                                          "ReadTextBlobToFile",
                                          "ReadBinaryBlobToFile",
                                          "WriteTextBlob",
                                          "WriteTextBlobFromFile",
                                          "WriteBinaryBlobFromFile",
                                          "PumpData",
                                          "ExternalDataInit",
                                          "ExternalDataStatus",
                                          "ExternalDataCancel",
                                          "BespokeDataInit",
                                          "BespokeDataStatus",
                                          "BespokeDataCancel",
                                          "read_rows",
                                          "GetDatasetParams",
                                          "ExecSQLRowCountParams",
                                          "read_rows_params"};

static void check_both_forms(void* lib) {
  char symbol[64];
  for (size_t i = 0; i < sizeof kOperations / sizeof kOperations[0]; ++i) {
    snprintf(symbol, sizeof symbol, "kdx_%s", kOperations[i]);
    if (!dlsym(lib, symbol)) harness_check(0, __FILE__, __LINE__, symbol);
    snprintf(symbol, sizeof symbol, "kdx_session_%s", kOperations[i]);
    if (!dlsym(lib, symbol)) harness_check(0, __FILE__, __LINE__, symbol);
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s LIBRARY SCRIPTED_SERVICE\n", argv[0]);
    return 2;
  }
  harness service;
  if (harness_start(&service, argv[2]) != 0) return 1;

  /* Twice: load, use, and unload with a client module still in existence. */
  for (int round = 0; round < 2; ++round) {
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      fprintf(stderr, "dlopen: %s\n", dlerror());
      return 1;
    }
    api a = {0};
    CHECK(load(lib, &a) == 0);
    CHECK(a.version()[0] != '\0');
    /* The C++ names are not exported as C symbols. */
    CHECK(dlsym(lib, "Connect") == NULL);
    check_both_forms(lib);

    kdx_string_list* list = NULL;
    CHECK(a.string_list_create(&list) == KDX_OK);
    CHECK(a.GetTableNames("demo", list) == KDX_ERROR);
    CHECK_STR(a.last_error_message(), "You have not connected to the database");

    int connected = 0;
    CHECK(a.Connect(service.url, &connected) == KDX_OK);
    CHECK(connected == 1);
    CHECK(a.GetTableNames("demo", list) == KDX_OK);
    CHECK(a.string_list_count(list) == 2);
    CHECK_STR(a.string_list_at(list, 0), "alpha");
    CHECK(a.ExecSQL("demo", "delete from t", NULL) == KDX_ERROR_SERVER);
    CHECK_STR(a.last_error_message(), "An exception was raised on the server: no such table: t");
    a.string_list_free(list);
    if (round == 1) CHECK(a.Disconnect() == KDX_OK);
    CHECK(dlclose(lib) == 0);
    /* Nothing pins the library: it is really gone, and the next round starts afresh. */
    CHECK(dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) == NULL);
  }
  harness_stop(&service);
  return harness_summary();
}
