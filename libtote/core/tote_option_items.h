/*
 * The items of an option string, for the combined options calls of the
 * reading and writing handles, which check that every item is taken.
 */
#pragma once

#include <string>
#include <vector>

/* One item, spaces dropped: its whole text, its module ("" when it has
 * none) and its key (after any "!"), for messages. */
struct tote_option_item {
  std::string text;
  std::string module;
  std::string key;
};

/* The comma-separated items of `text` in order, empty ones included. */
std::vector<tote_option_item> __tote_option_items(const char *text);

/* Every module name a reader, writer, filter or stage answers to.  An item
 * for one of these that is not in use on a handle is passed over there. */
bool __tote_known_option_module(const std::string &name);
