// Statement templates: filling placeholders and reconciling the old and new statement fields.
//
// A placeholder is "{{key}}" with nothing else inside the braces; keys match exactly, with case.
// Filling is plain text substitution, so the filled text is the statement itself. Nothing here
// fails or holds state; every function may be called from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "dbplugin/database.h"
#include "helper/fault/error.h"

namespace dbutil {

// "empty creation statements"
extern const fault::Error ErrEmptyCreationStatement;

// `tpl` with every occurrence of "{{key}}" replaced by its value, key by key (each key once, so
// a value holding its own placeholder is not replaced again). Unknown placeholders stay.
std::string QueryHelper(std::string_view tpl, const std::map<std::string, std::string>& data);

// A copy of `statements` with each list field and its single-text field reconciled: a filled
// list with an empty text gives the text the elements joined by ";"; otherwise a non-empty text
// replaces the list by a list of that one text.
plugindb::Statements StatementCompatibilityHelper(plugindb::Statements statements);

}  // namespace dbutil
