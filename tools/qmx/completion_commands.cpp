// completion: a bash completion script made from the commands and options.
#include <CLI/CLI.hpp>
#include <iostream>

#include "commands.h"

namespace qmxcli {

namespace {

// Every name gets a blank in front, so the result can be appended directly to another word list.
// CLI11 stores the names without dashes, hence the added ones.
std::string OptionNames(const CLI::App& app) {
  std::string names;
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) names += " --" + name;
    for (const std::string& name : option->get_snames()) names += " -" + name;
  }
  return names;
}

void RunCompletion(const CLI::App& app, const std::string& shell) {
  if (shell != "bash") throw UsageError("completion: only bash is supported, not " + shell);
  std::string commands;
  std::string cases;
  // The filter that accepts everything is needed: without one, CLI11 returns only the subcommands
  // given on the command line, here just completion itself.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    commands += " " + sub->get_name();
    cases += "      " + sub->get_name() + ") words=\"" + OptionNames(*sub) + "\" ;;\n";
  }
  // In the script, the first earlier word that equals a command name selects the command. A word
  // starting with "-" is completed from that command's options plus the global ones; any other
  // word from the command names or, once a command is there, from file names. substr(1) drops the
  // leading blank of the list, which is never empty because completion is itself a command.
  std::cout << "# bash completion for qmx: source it, or put it in\n"
               "# ~/.local/share/bash-completion/completions/qmx\n"
               "_qmx() {\n"
               "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" command=\"\" i words\n"
               "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
               "    case \" "
            << commands.substr(1)
            << " \" in *\" ${COMP_WORDS[i]} \"*) command=\"${COMP_WORDS[i]}\"; break ;; esac\n"
               "  done\n"
               "  case \"$cur\" in\n"
               "    -*)\n"
               "      case \"$command\" in\n"
            << cases
            << "      *) words=\"\" ;;\n"
               "      esac\n"
               "      COMPREPLY=($(compgen -W \"$words"
            << OptionNames(app)
            << "\" -- \"$cur\")) ;;\n"
               "    *)\n"
               "      if [ -z \"$command\" ]; then\n"
               "        COMPREPLY=($(compgen -W \""
            << commands.substr(1)
            << "\" -- \"$cur\"))\n"
               "      else\n"
               "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
               "      fi ;;\n"
               "  esac\n"
               "}\n"
               "complete -F _qmx qmx\n";
}

}  // namespace

void AddCompletionCommands(CLI::App& app, Registry& registry) {
  auto* completion = app.add_subcommand(
      "completion", "Print a shell completion script\n  example: source <(qmx completion bash)");
  // The default makes the argument optional; RunCompletion refuses any other shell.
  auto shell = std::make_shared<std::string>("bash");
  completion->add_option("SHELL", *shell, "the shell (bash)");
  // The command list is read from the app when the command runs, so commands added after this one
  // are included. The app must outlive the registry entry that holds this pointer.
  CLI::App* root = &app;
  registry.push_back({completion, Connect::None,
                      [root, shell](Session&, Output&) { RunCompletion(*root, *shell); }});
}

}  // namespace qmxcli
