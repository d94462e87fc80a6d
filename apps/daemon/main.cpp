// `velquin`: the node service (--daemon) and its one-shot command-line client.
//
// Exit status: 0 after a successful run, the no-action hint or help; 1 when
// the run fails ("Error: …" and the error chain on standard error); 2 when
// the command line is rejected.
#include <csignal>
#include <cstdio>

#include "apps/daemon/cli/actions.hpp"
#include "apps/daemon/cli/error_output.hpp"
#include "apps/daemon/cli/options.hpp"
#include "apps/daemon/cli/startup.hpp"
#include "apps/daemon/service.hpp"

namespace {

using namespace velquin;
using namespace velquin::daemon;

void write_stdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Result<void> run(Cli cli) {
  // Refused before the home is made, or anything recorded in it.
  if (!chosen_action(cli) && cli.daemon) VQ_TRY(check_service_home(cli.home));
  auto context = common_startup(std::move(cli));
  if (!context) return std::unexpected(std::move(context.error()));
  if (auto action = chosen_action(context->cli)) {
    auto text = run_action(*action, context->cli, context->client);
    if (!text) return std::unexpected(std::move(text.error()));
    write_stdout(*text);
    return {};
  }
  if (context->cli.daemon) return run_service(std::move(*context));
  write_stdout(no_action_text(context->cli.mode));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  Cli cli = Cli::parse(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  auto result = run(std::move(cli));
  if (!result) {
    const std::string report = format_error_report(result.error());
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}
