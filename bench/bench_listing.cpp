// Listing parser speed: a 1,000,000-line Unix listing parsed into the grid state,
// against `wc -l` counting the lines of the same file in the same run.
// Prints lines/s for both and ends with "ratio: X" (ours / wc -l).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "transfer/listing_parser.h"

namespace {

using Clock = std::chrono::steady_clock;
// Counts the "total" header line plus 999,999 entries, which is why the loop starts at 1.
constexpr long kLines = 1'000'000;
constexpr int kRounds = 3;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Builds the whole listing in memory and writes it once. Every 10th line is a folder, other
// multiples of 3 are files with a time of day, and the rest are files with a year: i=30 is a
// folder, i=3 has a time, i=1 has a year.
void WriteListing(const std::string& path) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string out;
  // Reserves 80 MiB up front; each line is under 100 bytes, so the appends do not reallocate.
  out.reserve(80u << 20);
  out += "total 123456\n";
  char line[256];
  for (long i = 1; i < kLines; ++i) {
    const char* month = kMonths[i % 12];
    // Days run from 1 to 28, which is valid in every month.
    const int day = static_cast<int>(i % 28) + 1;
    int n;
    if (i % 10 == 0)
      n = std::snprintf(line, sizeof line,
                        "drwxr-xr-x   2 user     group        4096 %s %2d  2019 folder %ld\n", month, day, i);
    else if (i % 3 == 0)
      n = std::snprintf(line, sizeof line,
                        "-rw-r--r--   1 user     group    %8ld %s %2d 12:%02d report_%ld.txt\n",
                        i * 37 % 99999999, month, day, static_cast<int>(i % 60), i);
    else
      n = std::snprintf(line, sizeof line,
                        "-rw-r--r--   1 user     group    %8ld %s %2d  2001 photo %ld.jpg\n",
                        i * 13 % 99999999, month, day, i);
    // snprintf's return gives the length; every line fits in 256 bytes, so none is cut.
    out.append(line, static_cast<size_t>(n));
  }
  std::ofstream f(path, std::ios::binary);
  f.write(out.data(), static_cast<std::streamsize>(out.size()));
}

// Runs `wc -l FILE` as a child process; returns the seconds it took and the count.
double TimeWc(const std::string& path, long* count) {
  // Reading from stdin makes wc print only the count, without a file name. The path goes in single
  // quotes for the shell.
  const std::string cmd = "wc -l < '" + path + "'";
  // The timing includes starting the shell and wc.
  const auto t0 = Clock::now();
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[64] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  buf[n] = '\0';
  const int status = ::pclose(p);
  const auto t1 = Clock::now();
  // A failed or abnormal exit returns -1, which main treats as an error.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  *count = std::strtol(buf, nullptr, 10);
  return Seconds(t0, t1);
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  // mkdtemp replaces the XXXXXX in place, inside the string's own buffer.
  std::string tmpl = (fs::temp_directory_path() / "talvik-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;
  const std::string source = dir + "/listing.txt";
  // ParseDir is given this hard-linked name, so the source file survives each round.
  const std::string listing = dir + "/" + std::string(talvik::kListingFileName);
  int rc = 0;
  {
    WriteListing(source);
    const auto bytes = fs::file_size(source);
    std::printf("listing: %ld lines, %.1f MB\n", kLines, static_cast<double>(bytes) / 1e6);

    double best_wc = 1e9, best_ours = 1e9;
    long wc_lines = 0;
    int rows = 0;
    for (int round = 0; round < kRounds; ++round) {
      const double wc = TimeWc(source, &wc_lines);
      if (wc < 0) {
        std::fprintf(stderr, "wc -l failed\n");
        rc = 1;
        break;
      }
      best_wc = std::min(best_wc, wc);

      // ParseDir deletes the listing file: give it a hard link to the data each round.
      if (::link(source.c_str(), listing.c_str()) != 0) {
        std::perror("link");
        rc = 1;
        break;
      }
      // A fresh grid every round, so rows reflects one parse only.
      talvik::TStringGrid grid;
      talvik::SetupListingGrid(grid);
      std::vector<std::string> dirs;
      const auto t0 = Clock::now();
      talvik::ParseDir(listing, "/pub", grid, dirs);
      const auto t1 = Clock::now();
      best_ours = std::min(best_ours, Seconds(t0, t1));
      rows = grid.RowCount();
      std::printf("round %d: wc -l %.1f ms, ParseDir %.1f ms (%d grid rows, %zu folders)\n", round + 1,
                  wc * 1e3, Seconds(t0, t1) * 1e3, rows, dirs.size());
    }
    if (rc == 0) {
      // Requires wc to count exactly kLines and the grid to hold exactly one row more than that.
      if (wc_lines != kLines || rows != kLines + 1) {
        std::fprintf(stderr, "unexpected counts: wc %ld lines, grid %d rows\n", wc_lines, rows);
        rc = 1;
      } else {
        // Lines per second from each side's best time; a ratio above 1 means ParseDir beats wc -l.
        const double ours = static_cast<double>(kLines) / best_ours;
        const double wc = static_cast<double>(kLines) / best_wc;
        std::printf("ParseDir: %.0f lines/s (best of %d)\n", ours, kRounds);
        std::printf("wc -l:    %.0f lines/s (best of %d, including process start)\n", wc, kRounds);
        std::printf("ratio: %.3f\n", ours / wc);
      }
    }
  }
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing, so rc is returned either way.
  fs::remove_all(dir, ec);
  return rc;
}
