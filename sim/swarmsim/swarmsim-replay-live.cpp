#include "swarmsim-replay-live.h"

#include "replay-view.h"
#include "swarmsim-child.h"

#include <CLI/CLI.hpp>

#include <poll.h>

#include <cstdio>
#include <iostream>

namespace swarmlink::sim {

int replayCommand(int argc, char **argv) {
  CLI::App app(
      "Shows a run recorded with --record RUN.sqlite in a web browser: the arena and the robots as "
      "they moved, with play, pause, speed (0.25x to 16x) and a time slider, until interrupted (Ctrl-C).",
      "swarmsim replay");
  std::string record;
  app.add_option("RUN", record, "The record (docs/record.md)")->required()->type_name("RUN.sqlite");
  std::string live;
  app.add_option(
         "--live", live,
         "Serve the replay at http://HOST:PORT/ (HOST 127.0.0.1 unless given; PORT 0 picks a free port)")
      ->required()
      ->type_name("[HOST:]PORT");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::ParseError &e) {
    std::cerr << "swarmsim replay: " << e.what() << "\nRun with --help for more information.\n";
    return 2;
  }
  std::string why;
  const auto address = parseLiveAddress(live, &why);
  if (!address) {
    std::cerr << "swarmsim replay: --live: " << why << "\n";
    return 2;
  }
  return serveReplay(record, *address);
}

int serveReplay(const std::filesystem::path &record, const LiveAddress &address) {
  // Before the server's threads exist, so that they inherit the blocked signals.
  SignalWatch signals;
  std::string why;
  auto timeline = ReplayTimeline::load(record, &why);
  if (!timeline) {
    std::fprintf(stderr, "swarmsim replay: %s\n", why.c_str());
    return 2;
  }
  try {
    ReplayView view(std::move(*timeline), address);
    std::fprintf(stderr, "swarmsim: replay of %s (%.1f s) at %s until swarmsim is interrupted (Ctrl-C)\n",
                 record.c_str(), view.timeline().end(), view.url().c_str());
    while (!signals.take()) {
      pollfd fd{signals.fd(), POLLIN, 0};
      ::poll(&fd, 1, 1000);
    }
    view.stop();
  } catch (const std::exception &e) {
    std::fprintf(stderr, "swarmsim replay: live view: %s\n", e.what());
    return 2;
  }
  return 0;
}

} // namespace swarmlink::sim
