// Installs a runtime-like archive (thousands of files, tens of MiB) with
// install_verified and, in the same run, the same archive with
// `sha256sum` followed by `tar -xzf`; prints wall times, the ratio and the
// peak memory of each. Each install runs in a child process so that its peak
// resident memory is its own: once forked, timing install_verified alone with
// its steps, and once as a whole process of its own (this program with
// --once: start-up and reading the archive included), paired round by round
// with the whole `sh -c 'sha256sum && tar -xzf'`.
//
//   bench_runtime_install [--rounds N] [--work DIR] [--archive FILE --manifest FILE]
//   bench_runtime_install --generate DIR
//   bench_runtime_install --archive FILE --manifest FILE --once ROOT
//
// Without --archive, the test-runtime generator builds one from the Python
// installation of this machine (/usr/lib/python3.11 and its dist-packages).
// --generate only builds it, as DIR/runtime.tar.gz and DIR/manifest.json;
// --once installs it into a new folder below ROOT (named after the process)
// in this process and nothing else, so that an outside timer can compare
// whole processes; remove ROOT afterwards:
//
//   /usr/bin/time -v bench_runtime_install --archive A --manifest M --once /tmp/r
//   /usr/bin/time -v sh -c 'd=$(mktemp -d) && sha256sum A && tar -xzf A -C "$d"'
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/envelope.h"
#include "runtime/install.h"
#include "support/json.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Read into a buffer of the exact size, so the peak memory holds the
// archive once, as a download would.
std::string read_all(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(fs::file_size(path)), '\0');
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Sample {
  double wall_ms = 0;
  long peak_kib = 0;
  std::map<std::string, double> steps;  // milliseconds from the start, ours only
};

const char* step_name(runtime::InstallStep s) {
  switch (s) {
    case runtime::InstallStep::StagingCreated:
      return "digest+staging";
    case runtime::InstallStep::Extracted:
      return "extracted";
    case runtime::InstallStep::LinksVerified:
      return "links verified";
    case runtime::InstallStep::StagingProbed:
      return "self-test 1";
    case runtime::InstallStep::FinalCleared:
      return "final cleared";
    case runtime::InstallStep::Renamed:
      return "renamed";
    case runtime::InstallStep::FinalProbed:
      return "self-test 2";
    case runtime::InstallStep::PreviousWritten:
      return "previous written";
    case runtime::InstallStep::CurrentWritten:
      return "current written";
    case runtime::InstallStep::PrunedOne:
      return "pruned";
  }
  return "?";
}

// One install in a child: reads the archive into memory (not timed), then
// times install_verified. Step times come back through a pipe.
Sample run_ours(const fs::path& archive, const runtime::RuntimeManifest& manifest,
                const fs::path& root) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::exit(2);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    std::string bytes = read_all(archive);
    support::PosixProcessRunner processes;
    runtime::InstallOptions options;
    options.processes = &processes;
    std::ostringstream report;
    auto start = Clock::now();
    options.after_step = [&](runtime::InstallStep s) {
      report << step_name(s) << "=" << ms_since(start) << "\n";
    };
    auto result = runtime::install_verified(root, manifest, bytes, options);
    report << "total=" << ms_since(start) << "\n";
    if (!result.ok()) report << "error=" << runtime::describe(result.error()) << "\n";
    std::string text = report.str();
    if (::write(pipe_fds[1], text.data(), text.size()) < 0) ::_exit(3);
    ::_exit(result.ok() ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  Sample sample;
  sample.peak_kib = usage.ru_maxrss;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    auto eq = line.find('=');
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "error") {
      std::cerr << "install failed: " << value << "\n";
      std::exit(1);
    }
    double ms = std::stod(value);
    if (key == "total")
      sample.wall_ms = ms;
    else if (!sample.steps.count(key))
      sample.steps[key] = ms;
  }
  return sample;
}

// Runs `argv` as a child process: wall time from fork to exit and its peak
// resident memory. Ends the benchmark when the child fails.
Sample run_process(const std::vector<std::string>& argv, const char* what) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  auto start = Clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  Sample sample;
  sample.wall_ms = ms_since(start);
  sample.peak_kib = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::cerr << what << " failed\n";
    std::exit(1);
  }
  return sample;
}

// This program with --once, as a process of its own.
Sample run_ours_process(const fs::path& archive, const fs::path& manifest_file,
                        const fs::path& root) {
  return run_process({fs::read_symlink("/proc/self/exe").string(), "--archive", archive.string(),
                      "--manifest", manifest_file.string(), "--once", root.string()},
                     "install as a process");
}

Sample run_tar(const fs::path& archive, const fs::path& target) {
  fs::create_directories(target);
  std::string command = "sha256sum '" + archive.string() + "' > /dev/null && tar -xzf '" +
                        archive.string() + "' -C '" + target.string() + "'";
  return run_process({"/bin/sh", "-c", command}, "tar");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  fs::path work = fs::temp_directory_path() / "corvane-bench-runtime";
  fs::path archive, manifest_file, once_root, generate_into;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--rounds")
      rounds = std::atoi(argv[i + 1]);
    else if (flag == "--work")
      work = argv[i + 1];
    else if (flag == "--archive")
      archive = argv[i + 1];
    else if (flag == "--manifest")
      manifest_file = argv[i + 1];
    else if (flag == "--once")
      once_root = argv[i + 1];
    else if (flag == "--generate")
      generate_into = argv[i + 1];
  }
  if (!once_root.empty()) {
    auto manifest = runtime::read_manifest(*support::parse_strict(read_all(manifest_file)));
    if (!manifest) {
      std::cerr << "bad manifest: " << manifest.error() << "\n";
      return 1;
    }
    std::string bytes = read_all(archive);
    support::PosixProcessRunner processes;
    runtime::InstallOptions options;
    options.processes = &processes;
    auto result = runtime::install_verified(once_root / std::to_string(::getpid()), *manifest,
                                            bytes, options);
    if (!result.ok()) {
      std::cerr << "install failed: " << runtime::describe(result.error()) << "\n";
      return 1;
    }
    return 0;
  }
  if (!generate_into.empty()) work = generate_into / "work";
  fs::remove_all(work);
  fs::create_directories(work);

  std::string manifest_text;
  if (archive.empty()) {
    std::string command =
        "/usr/bin/python3 -E '" CORVANE_SOURCE_DIR
        "/tools/test_runtime/runtime_gen.py' runtime --id 20260301-bench --out '" +
        (work / "archives").string() +
        "' --payload-from /usr/lib/python3.11 --payload-from /usr/lib/python3/dist-packages"
        " > '" +
        (work / "generated.json").string() + "'";
    if (std::system(command.c_str()) != 0) {
      std::cerr << "generator failed\n";
      return 1;
    }
    auto generated = support::parse_strict(read_all(work / "generated.json"));
    archive = generated->at("path").get<std::string>();
    manifest_text = generated->at("manifest").dump();
  } else {
    manifest_text = read_all(manifest_file);
  }
  if (manifest_file.empty()) {
    manifest_file = work / "manifest.json";
    std::ofstream(manifest_file) << manifest_text;
  }
  if (!generate_into.empty()) {
    fs::copy_file(archive, generate_into / "runtime.tar.gz", fs::copy_options::overwrite_existing);
    std::ofstream(generate_into / "manifest.json") << manifest_text;
    fs::remove_all(work);
    std::printf("%s\n%s\n", (generate_into / "runtime.tar.gz").c_str(),
                (generate_into / "manifest.json").c_str());
    return 0;
  }
  auto manifest = runtime::read_manifest(*support::parse_strict(manifest_text));
  if (!manifest) {
    std::cerr << "bad manifest: " << manifest.error() << "\n";
    return 1;
  }

  // Count what the archive holds, for the report.
  std::string count_command = "tar -tzf '" + archive.string() + "' | wc -l";
  FILE* pipe = ::popen(count_command.c_str(), "r");
  long entries = 0;
  if (pipe != nullptr) {
    if (std::fscanf(pipe, "%ld", &entries) != 1) entries = 0;
    ::pclose(pipe);
  }
  const double archive_mib = static_cast<double>(fs::file_size(archive)) / (1024.0 * 1024.0);

  std::vector<double> ours, theirs, ours_peak, theirs_peak, whole, whole_peak, whole_ratio;
  std::map<std::string, std::vector<double>> steps;
  for (int round = 0; round < rounds; ++round) {
    fs::path root = work / ("ours-" + std::to_string(round));
    fs::path process_root = work / ("process-" + std::to_string(round));
    fs::path target = work / ("tar-" + std::to_string(round));
    // Alternate the order so neither side always runs on a warmer cache.
    Sample a, b, c;
    if (round % 2 == 0) {
      a = run_ours(archive, *manifest, root);
      c = run_ours_process(archive, manifest_file, process_root);
      b = run_tar(archive, target);
    } else {
      b = run_tar(archive, target);
      c = run_ours_process(archive, manifest_file, process_root);
      a = run_ours(archive, *manifest, root);
    }
    ours.push_back(a.wall_ms);
    theirs.push_back(b.wall_ms);
    whole.push_back(c.wall_ms);
    whole_ratio.push_back(c.wall_ms / b.wall_ms);
    ours_peak.push_back(static_cast<double>(a.peak_kib) / 1024.0);
    theirs_peak.push_back(static_cast<double>(b.peak_kib) / 1024.0);
    whole_peak.push_back(static_cast<double>(c.peak_kib) / 1024.0);
    for (const auto& [name, ms] : a.steps) steps[name].push_back(ms);
    fs::remove_all(root);
    fs::remove_all(process_root);
    fs::remove_all(target);
  }

  const double ratio = median(ours) / median(theirs);
  std::printf("archive: %.1f MiB, %ld entries, %d rounds (medians)\n", archive_mib, entries,
              rounds);
  std::printf("install_verified:        %8.1f ms  peak %6.1f MiB\n", median(ours),
              median(ours_peak));
  std::printf("sha256sum + tar -xzf:    %8.1f ms  peak %6.1f MiB\n", median(theirs),
              median(theirs_peak));
  std::printf("ratio, install_verified alone: %.2f\n", ratio);
  std::printf("install as a whole process:  %8.1f ms  peak %6.1f MiB\n", median(whole),
              median(whole_peak));
  std::printf(
      "ratio as whole processes (median of pairs): %.2f, from %.2f to %.2f"
      " (target <= 0.70)\n",
      median(whole_ratio), *std::min_element(whole_ratio.begin(), whole_ratio.end()),
      *std::max_element(whole_ratio.begin(), whole_ratio.end()));
  std::printf("peak limit: archive + 64 MiB = %.1f MiB\n", archive_mib + 64.0);
  std::printf("install steps (ms from start):\n");
  std::vector<std::pair<double, std::string>> ordered;
  for (const auto& [name, v] : steps) ordered.emplace_back(median(v), name);
  std::sort(ordered.begin(), ordered.end());
  for (const auto& [ms, name] : ordered) std::printf("  %-18s %8.1f\n", name.c_str(), ms);
  fs::remove_all(work);
  return 0;
}
