// completion: bash, zsh and fish completion scripts made from the commands
// and options themselves, so they never fall behind the tool.
#include <CLI/CLI.hpp>
#include <iostream>
#include <map>
#include <vector>

#include "app/commands.h"
#include "qmxlib.h"

namespace qmxcli {

namespace {

// What a command completes: its options, its own subcommands (alarms ack ...),
// and what each positional argument takes ("type", "shell" or "file").
struct CommandWords {
  std::string name;
  // Kept with their dashes, as the shell scripts need them; PrintFish strips them again.
  std::vector<std::string> options;
  std::vector<std::string> subcommands;
  // In the order the command declares its arguments, because the scripts for bash and zsh pick the
  // kind by position.
  std::vector<std::string> positionals;
};

// Gives the names with dashes, for each option the long ones before the short ones. A pure
// positional has neither kind of name and is passed over.
std::vector<std::string> OptionNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    if (option->get_positional() && option->get_lnames().empty() && option->get_snames().empty()) {
      continue;
    }
    // A subcommand has a parent and the root has none, so help is listed for the root alone.
    // CandidatesFunction adds the root's options to those of each command, and a second copy would
    // show up twice.
    if (option->get_name() == "--help" && app.get_parent()) continue;  // the global one
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
  }
  return names;
}

// The kinds are the link between a command's declaration and the scripts: an argument declared
// under any name but TYPE or SHELL completes as a file, so renaming one changes its completion
// without an error.
std::string PositionalKind(const CLI::Option* option) {
  const std::string name = option->get_name();
  if (name == "TYPE") return "type";
  if (name == "SHELL") return "shell";
  return "file";
}

// Goes one level deep: for a nested command such as "alarms ack" only the name is recorded, not
// its own options or arguments.
std::vector<CommandWords> Commands(const CLI::App& app) {
  std::vector<CommandWords> commands;
  // The filter that accepts everything is needed: without an argument, get_subcommands returns
  // just the commands parsed from the current command line.
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    CommandWords words;
    words.name = sub->get_name();
    words.options = OptionNames(*sub);
    for (const CLI::App* inner : sub->get_subcommands([](const CLI::App*) { return true; }))
      words.subcommands.push_back(inner->get_name());
    for (const CLI::Option* option : sub->get_options()) {
      if (option->get_positional() && option->get_lnames().empty()) {
        words.positionals.push_back(PositionalKind(option));
      }
    }
    commands.push_back(words);
  }
  return commands;
}

std::string Joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

std::string TypeNames() {
  std::string names;
// Expanded once for each entry of QMX_VALUE_TYPES; only the text is used, with a space before
// every name but the first.
#define QMX_TYPE_NAME(code, NAME, text) names += std::string(names.empty() ? "" : " ") + text;
  QMX_VALUE_TYPES(QMX_TYPE_NAME)
#undef QMX_TYPE_NAME
  return names;
}

// The candidates for the word being completed, in POSIX shell: bash and zsh
// both run it (zsh in its sh emulation), fed the words before the cursor.
// Options that take a value (the global ones) skip their value.
std::string CandidatesFunction(const CLI::App& app) {
  // Each name is added with a space in front, and substr(1) later drops the first one. This
  // matters in the script: a doubled space in " $takes_value " would match an empty $previous, and
  // the loop would skip ordinary words as if they were option values. substr(1) also needs a
  // non-empty string, so the app must have at least one option with a value and one command.
  std::string globalsWithValue;
  for (const CLI::Option* option : app.get_options()) {
    // A type size of 0 marks a flag, which is followed by no value.
    if (option->get_type_size() == 0) continue;
    for (const std::string& name : option->get_lnames()) globalsWithValue += " --" + name;
  }
  std::string cases;
  std::string positionalCases;
  std::string commandNames;
  for (const CommandWords& command : Commands(app)) {
    commandNames += " " + command.name;
    cases += "    " + command.name + ") words=\"" + Joined(command.options) + "\" ;;\n";
    if (!command.subcommands.empty()) {
      // Subcommand names are offered for the first word after the command only; at later positions
      // kind keeps its starting value, file.
      positionalCases += "    " + command.name + ") [ \"$position\" -eq 0 ] && kind=\"words:" +
                         Joined(command.subcommands) + "\" ;;\n";
    } else if (!command.positionals.empty()) {
      // Picks the kind by position: with "file type" and position 1, the test 1 -lt 2 holds, shift
      // 1 drops "file" and kind becomes "type". Past the last argument kind stays file. The set --
      // overwrites the function's own arguments, so it must come after the script has saved $1 in
      // current.
      positionalCases += "    " + command.name + ") set -- " + Joined(command.positionals) +
                         "; [ \"$position\" -lt $# ] && shift \"$position\" && kind=$1 ;;\n";
    }
  }
  // The loop consumes all words but the last, which becomes current. For "--port COM3 alarms ac",
  // --port is skipped as an option, COM3 as its value, alarms becomes the command and position
  // stays 0, so "ac" is matched against the alarms subcommands and gives "ack". The sh emulation
  // is needed because zsh does not split unquoted variables into words by default, and the loops
  // over $words and $kind rely on that. For files the function prints just the marker __files__,
  // and the caller completes them itself.
  return "_qmx_candidates() {\n"
         "  # _qmx_candidates WORD... CURRENT: the words after qmx, then the one being typed.\n"
         "  [ -n \"$ZSH_VERSION\" ] && emulate -L sh\n"
         "  local command=\"\" previous=\"\" position=0 current words kind=file word\n"
         "  local commands=\"" +
         commandNames.substr(1) +
         "\"\n"
         "  local takes_value=\"" +
         globalsWithValue.substr(1) +
         "\"\n"
         "  while [ $# -gt 1 ]; do\n"
         "    word=$1; shift\n"
         "    case \" $takes_value \" in *\" $previous \"*) previous=\"\"; continue ;; esac\n"
         "    previous=$word\n"
         "    case \"$word\" in -*) continue ;; esac\n"
         "    if [ -z \"$command\" ]; then command=$word; else position=$((position + 1)); fi\n"
         "  done\n"
         "  current=$1\n"
         "  case \"$previous\" in\n"
         "    --port) kind=port ;;\n"
         "    --set|--scenario|--address|--baud) kind=file ;;\n"
         "    *)\n"
         "      if [ -z \"$command\" ]; then\n"
         "        case \"$current\" in -*) kind=\"words:" +
         Joined(OptionNames(app)) +
         "\" ;; *) kind=\"words:$commands\" ;; esac\n"
         "      else\n"
         "        case \"$current\" in\n"
         "          -*)\n"
         "            case \"$command\" in\n" +
         cases +
         "            *) words=\"\" ;;\n"
         "            esac\n"
         "            kind=\"words:$words " +
         Joined(OptionNames(app)) +
         "\" ;;\n"
         "          *)\n"
         "            case \"$command\" in\n" +
         positionalCases +
         "            esac ;;\n"
         "        esac\n"
         "      fi ;;\n"
         "  esac\n"
         "  case \"$kind\" in\n"
         "    words:*) for word in ${kind#words:}; do case \"$word\" in \"$current\"*) echo "
         "\"$word\" "
         ";; esac; done ;;\n"
         "    type) for word in " +
         TypeNames() +
         "; do case \"$word\" in \"$current\"*) echo \"$word\" ;; esac; done ;;\n"
         "    shell) for word in bash zsh fish; do case \"$word\" in \"$current\"*) echo \"$word\" "
         ";; esac; done ;;\n"
         "    port)\n"
         "      # The COM names of QMX_COM_DIR when it is set, and the serial devices.\n"
         "      words=\"COM1 COM2 COM3 COM4 COM5 COM6 COM7 COM8\"\n"
         "      if [ -n \"$QMX_COM_DIR\" ]; then\n"
         "        words=\"\"\n"
         "        for word in \"$QMX_COM_DIR\"/COM*; do [ -e \"$word\" ] && words=\"$words "
         "${word##*/}\"; done\n"
         "      fi\n"
         "      for word in /dev/ttyUSB* /dev/ttyACM* /dev/ttyAMA* /dev/ttyS[0-3]; do\n"
         "        [ -e \"$word\" ] && words=\"$words $word\"\n"
         "      done\n"
         "      for word in $words; do case \"$word\" in \"$current\"*) echo \"$word\" ;; esac; "
         "done ;;\n"
         "    *) echo \"__files__\" ;;\n"
         "  esac\n"
         "}\n";
}

// The slice starts at word 1, past "qmx", and takes COMP_CWORD words, so it ends with the word
// under the cursor even when that is empty. For "qmx alarms ac" COMP_CWORD is 2 and the function
// gets "alarms" and "ac". The candidates come back already filtered by prefix, so compgen is used
// for files alone.
void PrintBash(const CLI::App& app) {
  std::cout << "# bash completion for qmx: source it, or put it in\n"
               "# ~/.local/share/bash-completion/completions/qmx\n"
            << CandidatesFunction(app)
            << "_qmx() {\n"
               "  local candidates\n"
               "  candidates=$(_qmx_candidates \"${COMP_WORDS[@]:1:COMP_CWORD}\")\n"
               "  if [ \"$candidates\" = __files__ ]; then\n"
               "    COMPREPLY=($(compgen -f -- \"${COMP_WORDS[COMP_CWORD]}\"))\n"
               "  else\n"
               "    COMPREPLY=($candidates)\n"
               "  fi\n"
               "}\n"
               "complete -F _qmx qmx\n";
}

// The #compdef line must stay first, since compinit looks for it there. Zsh counts words from 1,
// so the range 2 to CURRENT leaves out "qmx"; the (@) flag keeps an empty last word, and (f)
// splits the answer at line ends. The last line tells two uses apart: autoloaded from $fpath, the
// file runs as the body of _qmx and must call the new function at once; sourced, it only registers
// it.
void PrintZsh(const CLI::App& app) {
  std::cout << "#compdef qmx\n"
               "# zsh completion for qmx: put it as _qmx in a folder of $fpath, or source it\n"
               "# after compinit.\n"
            << CandidatesFunction(app)
            << "_qmx() {\n"
               "  local -a candidates\n"
               "  candidates=(${(f)\"$(_qmx_candidates \"${(@)words[2,CURRENT]}\")\"})\n"
               "  if [[ \"$candidates\" == __files__ ]]; then\n"
               "    _files\n"
               "  else\n"
               "    compadd -a candidates\n"
               "  fi\n"
               "}\n"
               "if [[ \"$funcstack[1]\" == _qmx ]]; then _qmx \"$@\"; else compdef _qmx qmx; fi\n";
}

// Fish takes \' inside single quotes, which POSIX shells do not, so this serves the fish script
// only: controller's becomes 'controller\'s'.
std::string FishQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("\\'") : std::string(1, c);
  return quoted + "'";
}

// Does without CandidatesFunction: fish gets one declarative "complete" line per candidate and
// does the matching itself. The opening -f turns file names off everywhere, and -F below turns
// them on again for commands that take a file.
void PrintFish(const CLI::App& app) {
  std::cout << "# fish completion for qmx: put it in ~/.config/fish/completions/qmx.fish\n"
               "complete -c qmx -f\n";
  std::string commandNames;
  for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) {
    commandNames += " " + sub->get_name();
    std::string description = sub->get_description();
    // Descriptions carry their examples on later lines, so the text is cut at the first line end;
    // when there is none, find gives npos and the whole text stays.
    description = description.substr(0, description.find('\n'));
    std::cout << "complete -c qmx -n __fish_use_subcommand -a " << sub->get_name() << " -d "
              << FishQuoted(description) << "\n";
  }
  for (const CLI::Option* option : app.get_options()) {
    for (const std::string& name : option->get_lnames()) {
      std::cout << "complete -c qmx -l " << name;
      // The -x asks for a value and rules out file names; the other options with a value get -r,
      // and flags get neither.
      if (name == "port") {
        // The COM names of QMX_COM_DIR when it is set, and the serial devices.
        std::cout << " -x -a '(if set -q QMX_COM_DIR; for p in $QMX_COM_DIR/COM*; basename $p;"
                     " end; else; printf \"%s\\n\" COM1 COM2 COM3 COM4 COM5 COM6 COM7 COM8; end;"
                     " for p in /dev/ttyUSB* /dev/ttyACM* /dev/ttyAMA*; echo $p; end)'";
      } else if (option->get_type_size() != 0) {
        std::cout << " -r";
      }
      std::string description = option->get_description();
      std::cout << " -d " << FishQuoted(description.substr(0, description.find('\n'))) << "\n";
    }
  }
  for (const CommandWords& command : Commands(app)) {
    const std::string seen = "'__fish_seen_subcommand_from " + command.name + "'";
    for (const std::string& option : command.options) {
      // Short names are left out, since -l takes a long name without its dashes.
      if (option.rfind("--", 0) != 0) continue;
      std::cout << "complete -c qmx -n " << seen << " -l " << option.substr(2) << "\n";
    }
    if (!command.subcommands.empty()) {
      std::cout << "complete -c qmx -n " << seen << " -a "
                << FishQuoted(Joined(command.subcommands)) << "\n";
    }
    // No position is tracked here: a command with several arguments offers the candidates of all
    // its kinds at each of them.
    for (const std::string& kind : command.positionals) {
      if (kind == "type") {
        std::cout << "complete -c qmx -n " << seen << " -a " << FishQuoted(TypeNames()) << "\n";
      } else if (kind == "shell") {
        std::cout << "complete -c qmx -n " << seen << " -a 'bash zsh fish'\n";
      } else {
        std::cout << "complete -c qmx -n " << seen << " -F\n";
      }
    }
  }
}

void RunCompletion(const CLI::App& app, const std::string& shell) {
  if (shell == "bash") {
    PrintBash(app);
  } else if (shell == "zsh") {
    PrintZsh(app);
  } else if (shell == "fish") {
    PrintFish(app);
  } else {
    throw UsageError("completion: the shells are bash, zsh and fish, not " + shell);
  }
}

}  // namespace

void AddCompletionCommands(CLI::App& app, Registry& registry) {
  auto* completion = app.add_subcommand(
      "completion",
      "Print a shell completion script (bash, zsh or fish): commands, options, value\n"
      "  types, alarms subcommands and serial devices\n"
      "  examples: source <(qmx completion bash)   qmx completion fish > "
      "~/.config/fish/completions/qmx.fish");
  auto shell = std::make_shared<std::string>("bash");
  completion->add_option("SHELL", *shell, "the shell: bash (default), zsh or fish");
  // The commands are walked when the callback runs, not now, so those added to the app after this
  // one are in the script too. The app must outlive the registry entry that holds this pointer.
  CLI::App* root = &app;
  registry.push_back({completion, Connect::None,
                      [root, shell](Session&, Output&) { RunCompletion(*root, *shell); }});
}

}  // namespace qmxcli
