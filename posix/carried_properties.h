#pragma once
// What the list carries besides its bytes, given to the new list so that
// renaming it over the list loses nothing: owner, group, mode, every
// extended attribute (its ACL among them), inode flags and project id.

#include <sys/types.h>

#include <cstddef>

#include "posix/list_place.h"
#include "replacement/file_system.h"

namespace posix {

// What is read of the list once a run, for its new list.
struct ListProperties {
  // The names of the list's extended attributes, in storage of names'
  // capacity: listed before the new list is created, whose mode depends on
  // them, and carried once its last byte is written.
  char* names = nullptr;
  std::size_t namesCapacity = 0;
  std::size_t namesSize = 0;
  bool namesRead = false;
  // The list's inode flags, once read.
  bool flagsRead = false;
  unsigned flags = 0;
};

// Lists the list's attributes, and gives the mode to create its new list
// with. The new list is readable from its creation by no one the list does
// not let read it, whatever group or default ACL the directory hands new
// files: it is the runner's alone but for the rights the list's mode gives
// its owner, its group and everyone else alike, and the list keeps no
// access rules beyond its mode. Nobody but the runner may write it.
int newListMode(const ListPlace& place, ListProperties& properties, mode_t& mode);

// Gives newList, still empty, the list's no-copy-on-write flag, which can
// only be set or cleared while a file is empty. A refusal is no failure
// here: carrying the flags at the end finds the difference.
void matchCopyOnWriteWhileEmpty(Handle newList, const ListPlace& place, ListProperties& properties);

// Makes newList, once every byte is written (writing clears set-id bits and
// capabilities), carry what the list carries. matches is false where the
// system will not let it; the list is then written in place. identity is
// newList's device and inode, from the same look at it.
int carryProperties(Handle newList, const ListPlace& place, ListProperties& properties,
                    bool& matches, replacement::fs::Identity& identity);

}  // namespace posix
