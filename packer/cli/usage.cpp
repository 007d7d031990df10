/*
 * Builds help pages and one-line usage errors by reading CLI11's own command and option objects.
 * helpText joins the usage line, the command list (top level only), the options and the footer.
 * usageError is for use after a parse: it picks the selected command, looks at leftover arguments
 * first, then at the parser's error, and finishes its message through withHelpHint. Suggestions
 * come from nearest, which compares what was typed with the names that the CLI11 objects hold.
 */
#include "usage.h"

#include <algorithm>
#include <regex>
#include <sstream>

namespace vandolin::cli {

namespace {

constexpr size_t width = 79;
// Where option descriptions begin; a longer option name puts its
// description on the next line.
constexpr size_t descriptionColumn = 30;

// Words of text filled into lines of at most width - indent columns, each
// line after the first indented.
std::string fill(const std::string& text, size_t firstColumn, size_t indent) {
  // firstColumn is where the caller's line already stands, so the first line is shorter by that
  // much. Reading by words drops the text's own line breaks and runs of spaces.
  std::istringstream words(text);
  std::string out;
  size_t column = firstColumn;
  bool lineEmpty = true;
  for (std::string word; words >> word;) {
    // The 1 is the space before the word: at column 70 a word of 8 letters ends at 79 and stays,
    // one of 9 moves down. A word too long for any line stands alone, uncut, because an empty line
    // is never broken.
    if (!lineEmpty && column + 1 + word.size() > width) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      lineEmpty = true;
    }
    if (!lineEmpty) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    lineEmpty = false;
  }
  return out;
}

// Flags have no type name; every option that takes a value is given one.
bool takesValue(const CLI::Option* option) { return !option->get_type_name().empty(); }

std::string optionLabel(const CLI::Option* option) {
  std::string label = "  ";
  const auto& shorts = option->get_snames();
  const auto& longs = option->get_lnames();
  // Both forms fill four columns, "-o, " or four spaces, so the long names line up below each
  // other.
  label += shorts.empty() ? "    " : "-" + shorts.front() + (longs.empty() ? "  " : ", ");
  if (!longs.empty()) label += "--" + longs.front();
  if (takesValue(option)) label += "=" + option->get_type_name();
  return label;
}

// The shortest name that a person would type: -o rather than --output.
std::string shortestName(const CLI::Option* option) {
  if (option->get_positional()) return option->get_name(true, false);
  if (!option->get_snames().empty()) return "-" + option->get_snames().front();
  // Relies on an option that is neither positional nor short having a long name; front() of an
  // empty list is undefined.
  return "--" + option->get_lnames().front();
}

std::string commandPath(const CLI::App* app) {
  std::string path;
  // Climbs from the command to the root and puts each name in front: "pack" first, then "vandolin
  // pack".
  for (; app != nullptr; app = app->get_parent()) path = app->get_name() + (path.empty() ? "" : " " + path);
  return path;
}

std::string usageLine(const CLI::App* app) {
  if (app->get_parent() == nullptr) return "Usage: " + app->get_name() + " COMMAND [OPTION]... [ARGUMENT]...";
  std::string line = "Usage: " + commandPath(app);
  bool optional = false;
  for (const CLI::Option* option : app->get_options()) {
    if (option->get_positional()) {
      std::string name = option->get_name(true, false);
      line += option->get_required() ? " " + name : " [" + name + "]";
    } else if (option->get_required()) {
      line += " " + shortestName(option) + " " + option->get_type_name();
    } else {
      // Optional options are not spelled out one by one; they only cause the single "[OPTION]..."
      // at the end of the line.
      optional = true;
    }
  }
  if (optional) line += " [OPTION]...";
  return line;
}

// A command's one-sentence description as an entry of the list of commands.
std::string listed(std::string summary) {
  if (summary.ends_with('.')) summary.pop_back();
  // The cast matters: tolower is undefined for a negative char, which a byte above 0x7f can be.
  if (!summary.empty()) summary[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(summary[0])));
  return summary;
}

std::string commandList(const CLI::App* app) {
  std::vector<std::string> groups;
  // With a filter CLI11 returns the defined subcommands that pass it; without one it returns those
  // that were parsed. Groups keep the order in which they first appear, and a subcommand with an
  // empty group stays out of the help.
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
    if (!sub->get_group().empty() && std::find(groups.begin(), groups.end(), sub->get_group()) == groups.end()) {
      groups.push_back(sub->get_group());
    }
  }
  std::string out;
  for (const std::string& group : groups) {
    out += "\n" + group + ":\n";
    for (const CLI::App* sub : app->get_subcommands([&](const CLI::App* s) { return s->get_group() == group; })) {
      std::string label = "  " + sub->get_name();
      // Descriptions start at column 12 or two spaces after the name, whichever is further: a
      // label of 6 is padded to 12, one of 12 to 14. The padded size then serves as the indent for
      // wrapped lines.
      label.resize(std::max<size_t>(label.size() + 2, 12), ' ');
      out += label + fill(listed(sub->get_description()), label.size(), label.size()) + "\n";
    }
  }
  return out;
}

std::string optionList(const CLI::App* app) {
  std::string out = "\nOptions:\n";
  std::vector<const CLI::Option*> options = app->get_options();
  // Help and version last, as GNU programs list them.
  std::stable_partition(options.begin(), options.end(), [&](const CLI::Option* option) {
    return option != app->get_help_ptr() && option != app->get_version_ptr();
  });
  for (const CLI::Option* option : options) {
    // Positionals are already in the usage line, and an empty group is CLI11's way to hide an
    // option.
    if (option->get_positional() || option->get_group().empty()) continue;
    std::string label = optionLabel(option);
    // Two spaces must part label and description: a label of 28 still shares the line, one of 29
    // does not.
    if (label.size() + 2 > descriptionColumn) {
      out += label + "\n" + std::string(descriptionColumn, ' ');
    } else {
      out += label + std::string(descriptionColumn - label.size(), ' ');
    }
    out += fill(option->get_description(), descriptionColumn, descriptionColumn) + "\n";
  }
  return out;
}

// Edit distance where swapping two neighbours counts once (optimal string
// alignment): "pakc" is one step from "pack".
size_t distance(const std::string& a, const std::string& b) {
  // d[i][j] is the number of steps from the first i letters of a to the first j letters of b, so
  // the first row and column are plain insertions and deletions.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // For "pakc" and "pack" the last two letters are crossed, so d[4][4] becomes d[2][2] + 1 = 1
      // instead of the 2 that two replacements cost.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::vector<std::string> optionNames(const CLI::App* app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app->get_options()) {
    // CLI11 keeps names without dashes; they are put back so that candidates compare with what was
    // typed.
    for (const std::string& name : option->get_snames()) names.push_back("-" + name);
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  }
  return names;
}

std::vector<std::string> commandNames(const CLI::App* app) {
  std::vector<std::string> names;
  for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(sub->get_name());
  }
  return names;
}

std::string inQuotes(const std::string& text) { return "'" + text + "'"; }

std::string unknown(const char* what, const std::string& given, const std::vector<std::string>& candidates) {
  std::string message = std::string("unknown ") + what + " " + inQuotes(given);
  if (auto near = nearest(given, candidates)) message += "; did you mean " + inQuotes(*near) + "?";
  return message;
}

const CLI::App* selectedCommand(const CLI::App& app) {
  // No filter here, so this lists the subcommands that were parsed. Returning app itself stands
  // for "no command", which usageError tests by address.
  auto selected = app.get_subcommands();
  return selected.empty() ? &app : selected.front();
}

std::string missingArgument(const CLI::App* command) {
  for (const CLI::Option* option : command->get_options()) {
    if (option->get_required() && option->count() == 0) {
      return "missing " + (option->get_positional() ? option->get_name(true, false)
                                                     : shortestName(option) + " " + option->get_type_name());
    }
  }
  // Reached when no required option is unset, since CLI11 also raises RequiredError for other
  // things, such as a missing subcommand.
  return "missing argument";
}

}  // namespace

std::string helpText(const CLI::App* app) {
  std::string text = usageLine(app) + "\n" + app->get_description() + "\n";
  text += app->get_parent() == nullptr ? commandList(app) : "";
  text += optionList(app);
  std::string footer = app->get_footer();
  if (!footer.empty()) text += "\n" + footer + "\n";
  return text;
}

std::optional<std::string> nearest(const std::string& given, const std::vector<std::string>& candidates) {
  std::vector<std::string> prefixed;
  for (const std::string& candidate : candidates) {
    // A prefix can be far away in edit distance: "dec" is seven steps from "decompress". If
    // several candidates share the prefix, the distance decides below.
    if (given.size() >= 3 && candidate.starts_with(given)) prefixed.push_back(candidate);
  }
  if (prefixed.size() == 1) return prefixed.front();
  std::optional<std::string> best;
  size_t bestDistance = std::string::npos;
  bool tie = false;
  for (const std::string& candidate : candidates) {
    size_t d = distance(given, candidate);
    if (d < bestDistance) {
      best = candidate;
      bestDistance = d;
      // A strictly nearer candidate clears a tie between worse ones; a tie at the best distance
      // gives no suggestion.
      tie = false;
    } else if (d == bestDistance) {
      tie = true;
    }
  }
  // Near enough: at most two steps, and fewer than half the name's letters.
  if (!best || tie || bestDistance > 2 || 2 * bestDistance >= best->size() - best->find_first_not_of('-')) {
    return std::nullopt;
  }
  return best;
}

std::string withHelpHint(const CLI::App& command, const std::string& message) {
  std::string line = message;
  if (!line.ends_with('?') && !line.ends_with('.')) line += '.';
  return line + " Try '" + commandPath(&command) + " --help'.";
}

std::string unknownCommand(const CLI::App& app, const std::string& given) {
  return withHelpHint(app, unknown("command", given, commandNames(&app)));
}

std::optional<std::string> usageError(const CLI::App& app, const CLI::Error* error) {
  const CLI::App* command = selectedCommand(app);
  std::vector<std::string> extras = app.remaining();
  if (command != &app) {
    std::vector<std::string> own = command->remaining();
    // The command's own leftovers go in front, so they are reported before those of the
    // application.
    extras.insert(extras.begin(), own.begin(), own.end());
  }
  // Leftovers come before the parser's error, so a mistyped option is named even when the parser
  // complained of something else.
  if (!extras.empty()) {
    std::string given = extras.front();
    if (given.size() > 1 && given.front() == '-') {
      // "--levle=9" is looked up as "--levle"; without "=" the whole text is kept.
      given = given.substr(0, given.find('='));
      return withHelpHint(*command, unknown("option", given, optionNames(command)));
    }
    if (command == &app) return unknownCommand(app, given);
    return withHelpHint(*command, "unexpected argument " + inQuotes(given));
  }
  if (error == nullptr) {
    if (command == &app) return withHelpHint(app, "missing command");
    return std::nullopt;
  }
  std::string what = error->what();
  if (dynamic_cast<const CLI::RequiredError*>(error) != nullptr) return withHelpHint(*command, missingArgument(command));
  std::smatch match;
  // Matches CLI11's wording, as in "--output: 1 required FILE missing"; a text that does not match
  // is passed on unchanged below. The match points into what, so what has to outlive it.
  if (std::regex_match(what, match, std::regex("(\\S+): [0-9]+ required .* missing"))) {
    return withHelpHint(*command, "option " + inQuotes(match[1]) + " needs a value");
  }
  return withHelpHint(*command, what);
}

CLI::Validator wholeNumber(int low, int high) {
  std::string wanted = "is not a whole number from " + std::to_string(low) + " to " + std::to_string(high);
  // CLI11 takes an empty result as acceptance. The lambda copies the bounds and the message
  // because it runs after this function has returned.
  return CLI::Validator(
      [=](std::string& value) -> std::string {
        size_t used = 0;
        long number = 0;
        try {
          number = std::stol(value, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        // stol stops at the first character it cannot use: "12x" gives used 2 against a size of 3
        // and is refused. Empty, non-numeric and overflowing texts throw and arrive here with used
        // 0.
        if (used == 0 || used != value.size() || number < low || number > high) return inQuotes(value) + " " + wanted;
        return {};
      },
      "", "");
}

}  // namespace vandolin::cli
