#include "crashmatrix.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace crashmatrix {

const std::vector<std::string> kDurableCalls = {"rename", "renameat", "renameat2", "link", "linkat", "fsync", "fdatasync", "write"};

std::vector<std::string> StraceArgs(const std::string& traceFile, const std::optional<KillPoint>& point) {
  std::string set;
  for (const std::string& c : kDurableCalls) set += (set.empty() ? "" : ",") + c;
  std::vector<std::string> args = {"/usr/bin/strace", "-f", "-q", "-b", "execve", "-s", "24", "-e", "signal=none",
                                   "-e", "trace=" + set, "-o", traceFile};
  // A sanitizer build's leak check stops the world with ptrace, which a traced program cannot:
  // it is left to the untraced runs.
  const char* asan = std::getenv("ASAN_OPTIONS");
  args.push_back("-E");
  args.push_back(std::string("ASAN_OPTIONS=") + (asan && *asan ? std::string(asan) + ":" : "") + "detect_leaks=0");
  if (point) {
    args.push_back("--inject=" + point->call + ":signal=SIGKILL:when=" + std::to_string(point->ordinal));
  }
  return args;
}

namespace {

// "1234 rename(..." -> {"1234", "rename"}; false for other lines.
bool callLine(const std::string& line, std::string& tid, std::string& call) {
  std::istringstream in(line);
  std::string rest;
  if (!(in >> tid >> rest)) return false;
  size_t paren = rest.find('(');
  if (paren == std::string::npos) return false;
  call = rest.substr(0, paren);
  return std::find(kDurableCalls.begin(), kDurableCalls.end(), call) != kDurableCalls.end();
}

}  // namespace

std::map<std::string, int> MaxCallsPerThread(const std::string& trace) {
  std::map<std::string, std::map<std::string, int>> perThread;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::string tid, call;
    // A call interrupted by a thread switch is printed as "<unfinished ...>" and resumed later;
    // only the first part counts.
    if (line.find("<... ") != std::string::npos) continue;
    if (callLine(line, tid, call)) ++perThread[tid][call];
  }
  std::map<std::string, int> max;
  for (const auto& [tid, calls] : perThread) {
    for (const auto& [call, n] : calls) max[call] = std::max(max[call], n);
  }
  return max;
}

std::vector<KillPoint> Enumerate(const std::map<std::string, int>& counts) {
  std::vector<KillPoint> points;
  for (const std::string& c : kDurableCalls) {
    auto it = counts.find(c);
    if (it == counts.end()) continue;
    for (int n = 1; n <= it->second; ++n) points.push_back({c, n});
  }
  return points;
}

std::vector<KillPoint> Points(const std::string& trace, bool filesOnly) {
  // Per thread, its durable calls in order with what each acted on: the first argument as printed
  // ("14</d/f>" by strace -y, "\"/d/f\"" by crash-tracer).
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> perThread;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::string tid, call;
    if (line.find("<... ") != std::string::npos || !callLine(line, tid, call)) continue;
    const size_t open = line.find('(');
    const size_t end = line.find_first_of(",)", open);
    perThread[tid].push_back({call, line.substr(open + 1, end == std::string::npos ? 0 : end - open - 1)});
  }
  std::map<std::string, int> counts = MaxCallsPerThread(trace);
  std::set<std::pair<std::string, int>> repeats;
  for (const auto& [call, most] : counts) {
    for (const auto& [tid, calls] : perThread) {
      int n = 0;
      std::set<int> inside;
      for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].first != call) continue;
        ++n;
        if (call == "write" && i > 0 && i + 1 < calls.size() && calls[i - 1] == calls[i] && calls[i + 1] == calls[i]) {
          inside.insert(n);
        }
        if (call == "write" && filesOnly && calls[i].second.find("</") == std::string::npos) inside.insert(n);
      }
      if (n != most) continue;  // not the thread that made the call most often
      for (int k : inside) repeats.insert({call, k});
      break;
    }
  }
  std::vector<KillPoint> points;
  for (const KillPoint& p : Enumerate(counts)) {
    if (!repeats.count({p.call, p.ordinal})) points.push_back(p);
  }
  return points;
}

std::vector<KillPoint> Spread(const std::vector<KillPoint>& points, size_t n) {
  if (points.size() <= n || n == 0) return points;
  std::vector<KillPoint> out;
  for (size_t i = 0; i < points.size(); ++i) {
    bool edge = i == 0 || i + 1 == points.size() || points[i - 1].call != points[i].call ||
                points[i + 1].call != points[i].call;
    if (edge || (i * n) / points.size() != ((i + 1) * n) / points.size()) out.push_back(points[i]);
  }
  return out;
}

std::string KilledOn(const std::string& trace) {
  // The killed call never returns: strace prints it with " = ?" (and may or may not live to print
  // the kill itself, since it ends with the signal its tracee died of).
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::string tid, call;
    const std::string open = " = ?";
    if (callLine(line, tid, call) && line.size() > open.size() &&
        line.compare(line.size() - open.size(), open.size(), open) == 0) {
      // Paths shortened to their last name, which is what tells the steps apart.
      const size_t from = line.find_first_not_of(' ', tid.size());
      const std::string quoted = std::regex_replace(line.substr(from, line.size() - from - open.size()),
                                                    std::regex("\"[^\"]*/"), "\"");
      return std::regex_replace(quoted, std::regex("<[^>]*/"), "<");
    }
  }
  return "";
}

namespace {

// Every process id in /proc, with the part of its stat line after the command name ("S 1 ...").
std::vector<std::pair<pid_t, std::string>> processStats() {
  std::vector<std::pair<pid_t, std::string>> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos || line.size() <= close + 2) continue;
    out.push_back({static_cast<pid_t>(pid), line.substr(close + 2)});
  }
  ::closedir(d);
  return out;
}

}  // namespace

std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& [pid, stat] : processStats()) {
    std::istringstream rest(stat);
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> ProcessesMentioning(const std::string& word) {
  std::vector<pid_t> out;
  for (const auto& [pid, stat] : processStats()) {
    if (pid == ::getpid() || stat[0] == 'Z') continue;
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::stringstream text;
    text << cmdline.rdbuf();
    if (text.str().find(word) != std::string::npos) out.push_back(pid);
  }
  return out;
}

void PrintTable(const std::string& title, const std::vector<Row>& rows) {
  std::printf("\n%s: %zu rows\n", title.c_str(), rows.size());
  std::printf("%-13s | %-52s | %-30s | %-24s | %s\n", "kill point", "killed on", "recovery path", "final status",
              "invariants");
  for (const Row& r : rows) {
    std::string inv = r.broken.empty() ? "held" : "broken:";
    for (const std::string& b : r.broken) inv += " " + b + ";";
    std::string hit = r.hit.size() > 52 ? r.hit.substr(0, 49) + "..." : r.hit;
    std::printf("%-13s | %-52s | %-30s | %-24s | %s\n", r.point.c_str(), hit.c_str(), r.recovery.c_str(),
                r.final.c_str(), inv.c_str());
  }
  std::fflush(stdout);
}

}  // namespace crashmatrix
