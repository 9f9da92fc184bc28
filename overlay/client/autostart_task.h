// The texts of the logon task: its scheduler description and the quoting of
// its command-line arguments.
#pragma once

#include <string>

namespace orvix {

// & < > and the double quote as XML entities; every other character
// (the apostrophe too) unchanged.
std::string xmlEscape(const std::string& text);

// The text between double quotes, each inner double quote preceded by a
// backslash; backslashes otherwise copied as they are.
std::string quoteArg(const std::string& text);

// The task description (scheduler task schema 1.2): run executable with
// "--minimized" as userId at any logon, interactively, with the user's
// highest rights; both values escaped here.
std::string taskDescription(const std::string& userId, const std::string& executable);

}  // namespace orvix
