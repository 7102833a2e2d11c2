// kdx_load: N threads, each with a kdx::Session of its own, making M small calls against a
// running kdx-dataservice; prints one JSON object with the outcome and the latencies.
//
//   kdx_load --url URL --key-file FILE [--threads N] [--calls M]
//            [--op check|dbs|tables|row|fetch|stream] [--sql SQL]
//            [--data NAME] [--keep-alive] [--pause-ms MS] [--timeout-ms MS]
//   kdx_load --url URL --key-file FILE --op nul --data NAME
//
// Load: every thread connects (untimed), waits for the others, then times each call.
// Output: {"threads","calls","ok","failed","p50_ms","p99_ms","max_ms","wall_ms",
// "errors":{TEXT:COUNT}}. `row` fetches `select 1` with GetDataset; `fetch` fetches --sql
// whole with GetDataset and `stream` reads it with ReadRows (the benchmarks' calls). `--op nul` instead sends names holding a NUL byte and prints
// {"cases":[{"case","refused_by","text"}]}. Exit 0 when the run itself could be made.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kdx/KDXServiceIF.h"
#include "kdx/row_reader.h"

namespace {

using Clock = std::chrono::steady_clock;

// Parse checks only url, key_file, threads and calls. op is compared later, in main and in Call,
// so a misspelt one ends as failed calls in the errors object with exit code 0.
struct Options {
  std::string url;
  std::string key_file;
  std::string op = "check";
  std::string data = "demo";
  std::string sql = "select 1";
  int threads = 1;
  int calls = 1;
  bool keep_alive = false;
  int pause_ms = 0;
  int64_t timeout_ms = 30000;
};

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  // Read as unsigned: where char is signed, a byte such as 0xC3 would be negative, pass the test
  // for control bytes and be escaped wrongly.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      // The escape takes six characters and its terminator, seven of the eight bytes.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Takes the first word of the file, so surrounding blanks and the final newline do not become part
// of the key. A file that cannot be opened leaves key empty and ends the same way as an empty one.
std::string ReadKey(const std::string& path) {
  std::ifstream in(path);
  std::string key;
  in >> key;
  if (key.empty()) {
    std::fprintf(stderr, "kdx_load: no key text in %s\n", path.c_str());
    std::exit(2);
  }
  return key;
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Hands out the next argument and moves i onto it, so the loop's own step goes past it. For
    // "--threads 4" at i = 1 it returns argv[2] and leaves i at 2; the loop continues at 3.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kdx_load: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--url") o.url = value();
    else if (a == "--key-file") o.key_file = value();
    else if (a == "--op") o.op = value();
    else if (a == "--data") o.data = value();
    else if (a == "--sql") o.sql = value();
    else if (a == "--threads") o.threads = std::stoi(value());
    else if (a == "--calls") o.calls = std::stoi(value());
    else if (a == "--pause-ms") o.pause_ms = std::stoi(value());
    else if (a == "--timeout-ms") o.timeout_ms = std::stoll(value());
    else if (a == "--keep-alive") o.keep_alive = true;
    else {
      std::fprintf(stderr, "kdx_load: unknown argument %s\n", a.c_str());
      std::exit(2);
    }
  }
  if (o.url.empty() || o.key_file.empty() || o.threads < 1 || o.calls < 1) {
    std::fprintf(stderr, "kdx_load: --url and --key-file are needed, counts at least 1\n");
    std::exit(2);
  }
  return o;
}

// One small call of the kind asked for; throws what the library throws.
void Call(kdx::Session& s, const Options& o) {
  if (o.op == "check") {
    if (!s.Connect("")) throw kdx::Exception("CheckConnection did not answer 1");
  } else if (o.op == "dbs") {
    kdx::StringList names;
    s.GetDBNames(names);
    if (names.empty()) throw kdx::Exception("GetDBNames answered no names");
  } else if (o.op == "tables") {
    kdx::StringList names;
    s.GetTableNames(o.data, names);
  } else if (o.op == "row" || o.op == "fetch") {
    kdx::ClientDataSet dataset;
    // An empty result counts as a failure, so a --sql text for fetch must yield at least one row;
    // the stream branch asks the same.
    if (!s.GetDataset(o.data, o.op == "row" ? "select 1" : o.sql, dataset))
      throw kdx::Exception("GetDataset answered no row");
  } else if (o.op == "stream") {
    int64_t rows = 0;
    kdx::ReadRows(s, o.data, o.sql, [&](kdx::ClientDataSet& batch) {
      rows += batch.RecordCount();
      return true;
    });
    if (rows == 0) throw kdx::Exception("ReadRows handed over no row");
  } else {
    throw kdx::Exception("unknown --op " + o.op);
  }
}

// Picks the element nearest to rank p without interpolating; the input must be sorted ascending.
// With 100 values, p = 0.99 gives 0.99 * 99 + 0.5 = 98.51, hence index 98, and p = 0.50 gives
// index 50.
double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const size_t i = std::min(sorted.size() - 1, static_cast<size_t>(p * (sorted.size() - 1) + 0.5));
  return sorted[i];
}

int RunLoad(const Options& o) {
  // Guards latencies and errors while the threads run; ok and failed are atomic and need no lock.
  std::mutex mu;
  std::vector<double> latencies;
  std::map<std::string, int> errors;
  std::atomic<int> ok{0}, failed{0};
  // Opens only when o.threads arrivals are in, so each thread must arrive exactly once, whether or
  // not it connected.
  std::barrier start(o.threads);
  auto note_error = [&](const std::string& text) {
    std::lock_guard lock(mu);
    ++errors[text];
  };

  Clock::time_point wall_start;
  std::vector<std::thread> threads;
  threads.reserve(o.threads);
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&] {
      kdx::Session s;
      bool connected = false;
      // An exception leaving a thread's function would terminate the process, so a failed connect
      // is noted here and the thread still goes on to the barrier.
      try {
        connected = s.Connect(o.url);
        if (!connected) note_error("Connect answered false");
      } catch (const std::exception& e) {
        note_error(std::string("Connect: ") + e.what());
      }
      start.arrive_and_wait();
      if (!connected) {
        // All calls of an unconnected thread count as failed, which keeps ok + failed equal to
        // calls. Its error is noted once and it adds no latencies: with 10 calls a thread, failed
        // grows by 10 and the error count by 1.
        failed += o.calls;
        return;
      }
      // Collected per thread and merged once at the end, so that storing a latency takes no lock
      // between calls.
      std::vector<double> mine;
      mine.reserve(o.calls);
      for (int c = 0; c < o.calls; ++c) {
        // The pause comes before t0: it lengthens wall_ms but no call's latency.
        if (c > 0 && o.pause_ms > 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(o.pause_ms));
        const auto t0 = Clock::now();
        try {
          Call(s, o);
          ++ok;
        } catch (const std::exception& e) {
          ++failed;
          note_error(e.what());
        }
        // Failed calls are timed too, so quick refusals or long time-outs shift the percentiles.
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::lock_guard lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  wall_start = Clock::now();
  for (auto& th : threads) th.join();
  const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - wall_start).count();

  // Percentile needs this order, and max_ms reads the last element. The joins above make it fine
  // to read without the lock.
  std::sort(latencies.begin(), latencies.end());
  std::ostringstream out;
  out << "{\"threads\": " << o.threads << ", \"calls\": " << o.threads * o.calls
      << ", \"ok\": " << ok << ", \"failed\": " << failed
      << ", \"p50_ms\": " << Percentile(latencies, 0.50)
      << ", \"p99_ms\": " << Percentile(latencies, 0.99)
      << ", \"max_ms\": " << (latencies.empty() ? 0 : latencies.back())
      << ", \"wall_ms\": " << wall_ms << ", \"errors\": {";
  bool first = true;
  for (const auto& [text, n] : errors) {
    out << (first ? "" : ", ") << JsonText(text) << ": " << n;
    first = false;
  }
  out << "}}\n";
  std::fputs(out.str().c_str(), stdout);
  return 0;
}

// Names with a NUL byte inside: each must be refused, never read as the name before it.
int RunNul(const Options& o) {
  kdx::Session session;
  session.Connect(o.url);
  // The length is given because a string built from the bare literal would stop at the NUL and be
  // empty.
  const std::string nul("\0", 1);
  struct Case {
    const char* name;
    void (*call)(kdx::Session&, const std::string& data, const std::string& nul);
  };
  const Case cases[] = {
      {"data name", [](kdx::Session& s, const std::string& d, const std::string& n) {
         kdx::StringList names;
         s.GetTableNames(d + n + "x", names);
       }},
      {"data name ending in NUL", [](kdx::Session& s, const std::string& d, const std::string& n) {
         // Here the NUL is the last byte, so the name differs from the plain one only by its
         // length.
         kdx::StringList names;
         s.GetTableNames(d + n, names);
       }},
      {"table name", [](kdx::Session& s, const std::string& d, const std::string& n) {
         s.ReadTextBlob(d, "customers" + n + "x", "id", "1", "name");
       }},
      {"field name", [](kdx::Session& s, const std::string& d, const std::string& n) {
         s.ReadTextBlob(d, "customers", "id", "1", "name" + n + "x");
       }},
      {"SQL text", [](kdx::Session& s, const std::string& d, const std::string& n) {
         // Cut at the NUL this would be a valid "select 1" and get an answer, which would show as
         // refused_by "none".
         s.GetIntegerFromSQL(d, "select 1" + n + "; delete from customers");
       }},
  };
  std::ostringstream out;
  out << "{\"cases\": [";
  bool first = true;
  for (const Case& c : cases) {
    std::string by = "none";  // who refused: "service", "library" or none
    std::string text = "answered";
    try {
      c.call(session, o.data, nul);
    } catch (const kdx::ServerException& e) {
      by = "service";
      text = e.ClassName() + ": " + e.what();
    } catch (const kdx::TransportException& e) {
      // A broken transport proves no refusal by either side, so by stays "none" and only the text
      // tells it from an answered call.
      text = std::string("transport failure: ") + e.what();
    } catch (const kdx::Exception& e) {
      by = "library";
      text = e.what();
    }
    out << (first ? "" : ", ") << "{\"case\": " << JsonText(c.name)
        << ", \"refused_by\": " << JsonText(by) << ", \"text\": " << JsonText(text) << "}";
    first = false;
  }
  out << "]}\n";
  std::fputs(out.str().c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  kdx::TransportSettings settings = kdx::InitialSettings();
  settings.key_text = ReadKey(o.key_file);
  settings.keep_connection = o.keep_alive;
  settings.timeout_ms = o.timeout_ms;
  // Must come before any Session is made: the sessions are given only the URL, so the key,
  // keep-alive and time-out reach them through these process-wide settings.
  kdx::SetInitialSettings(settings);
  return o.op == "nul" ? RunNul(o) : RunLoad(o);
}
