// kdx_scripted_service: a scripted data service in a process of its own, for the tests of
// the C ABI (which link nothing but the shared library). It prints "listening on URL" on
// standard output, serves until its standard input reaches end of input, then stops.
//
// The script (each operation answers the same way every time unless noted):
//   CheckConnection         1
//   GetTableNames           ["alpha", "beta"]
//   GetAvailableDatabases   ["demo", "other"]
//   ExecuteSQL              server exception EDatabaseError "no such table: t"
//   TableExists             HTTP 503 "busy"
//   TestSQL                 true
//   GetIntegerFromSQL       42
//   GetValueFromSQL         the string "héllo"
//   GetMSCatalogName        "main"
//   GetStoredProcText       "begin end"
//   GetDataAndSchema        "select 1": bytes that are no data stream; "select n from
//                           many": a dataset n Integer with the rows 1 to 10000;
//                           anything else: a dataset id Integer, name String(20) with
//                           rows (1, "Ada") and (2, NULL)
//   GetProcedureNames       prints "holding GetProcedureNames" on standard output and
//                           holds the answer until the service stops (a call to cancel)
//   PumpData                3
//   ExternalDataInit        7
//   ExternalDataStatus      2, "done ü"
//   ExternalDataCancel      (nothing)
//   a request sealed with another key text: HTTP 400 "Invalid request envelope"
//   anything else           server exception EScriptedServer "No answer scripted for M"
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "contract/values.h"
#include "support/scripted_server.h"
#include "wire/dataset_stream.h"

int main() {
  using kdx::wire::StreamFieldType;
  kdx::testing::ScriptedServer server;
  server.On("GetTableNames").Answer(std::vector<std::string>{"alpha", "beta"});
  server.On("GetAvailableDatabases").Answer(std::vector<std::string>{"demo", "other"});
  server.On("ExecuteSQL").Raise("EDatabaseError", "no such table: t");
  server.On("TableExists").HttpError(503, "busy");
  server.On("TestSQL").Answer(true);
  server.On("GetIntegerFromSQL").Answer(42);
  server.On("GetValueFromSQL").Answer(kdx::Variant("h\xC3\xA9llo"));
  server.On("GetMSCatalogName").Answer(std::u16string(u"main"));
  server.On("GetStoredProcText").Answer(std::string("begin end"));

  std::string stream;
  kdx::wire::DatasetStreamWriter w(stream);
  w.BeginDataset("DynamicDataset", {{"id", StreamFieldType::Integer, 0, true},
                                    {"name", StreamFieldType::String, 20, false}});
  w.BeginRow();
  w.Int32(1);
  w.String("Ada");
  w.BeginRow();
  w.Int32(2);
  w.Null();
  w.EndDataset();
  w.Finish();
  std::string many;
  kdx::wire::DatasetStreamWriter m(many);
  m.BeginDataset("DynamicDataset", {{"n", StreamFieldType::Integer, 0, true}});
  for (int32_t n = 1; n <= 10000; ++n) {
    m.BeginRow();
    m.Int32(n);
  }
  m.EndDataset();
  m.Finish();
  server.On("GetDataAndSchema")
      .AnswerWith([&](const kdx::testing::RecordedRequest& r, kdx::wire::Writer& out) {
        const std::string& sql = r.Text("vSQL");
        if (sql == "select 1")
          out.Binary(kdx::wire::Binary(std::string("not a stream")));
        else
          out.Binary(kdx::wire::Binary(sql == "select n from many" ? many : stream));
      });

  // The held call: released when the service stops (bounded, should a stop never come).
  std::mutex mutex;
  std::condition_variable stopped_cv;
  bool stopped = false;
  server.On("GetProcedureNames")
      .AnswerWith([&](const kdx::testing::RecordedRequest&, kdx::wire::Writer& out) {
        {
          std::lock_guard<std::mutex> lock(mutex);
          std::printf("holding GetProcedureNames\n");
          std::fflush(stdout);
        }
        std::unique_lock<std::mutex> lock(mutex);
        stopped_cv.wait_for(lock, std::chrono::seconds(60), [&] { return stopped; });
        kdx::contract::WriteStringArray(out, nullptr);
      });

  server.On("PumpData").Answer(3);
  server.On("ExternalDataInit").Answer(7);
  server.On("ExternalDataStatus").Answer(2, std::u16string(u"done \u00fc"));
  server.On("ExternalDataCancel").Answer();

  std::printf("listening on %s\n", server.Url().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
  }
  stopped_cv.notify_all();
  server.Stop();
  return 0;
}
