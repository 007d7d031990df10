// How the `vandolin` command talks about itself: help in the GNU layout
// within 80 columns, and usage errors as one line that names the command's
// own help and suggests the nearest command or option.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace vandolin::cli {

// Exit statuses: a failure of the work, and a command line that is wrong.
inline constexpr int failureStatus = 1;
inline constexpr int usageStatus = 2;

// Installed as the application's formatter; subcommands inherit it.
std::string helpText(const CLI::App* app);

// The candidate nearest to given (edit distance with transpositions), when
// it is near enough and no other is as near; a unique prefix counts too.
std::optional<std::string> nearest(const std::string& given, const std::vector<std::string>& candidates);

// The one line for a command line that CLI11 could not take, or that holds
// arguments nobody took (extras are allowed everywhere, so that they can be
// reported with a suggestion). Without error, nullopt when all was well.
std::optional<std::string> usageError(const CLI::App& app, const CLI::Error* error);

// The line for a command that app does not have.
std::string unknownCommand(const CLI::App& app, const std::string& given);

// A usage error found after parsing, with the hint to the command's help.
std::string withHelpHint(const CLI::App& command, const std::string& message);

// An integer option's check, with a message that says what is wanted.
CLI::Validator wholeNumber(int low, int high);

}  // namespace vandolin::cli
