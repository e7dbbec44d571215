// Mail deleted inside a store: messages whose blocks the store's index no
// longer lists, given back as messages.
//
// When a message is deleted for good, the client takes its node out of the
// node B-tree and its blocks out of the block B-tree; the bytes stay where
// they were, each block's trailer and checksum intact, until the space is
// used again or the store is compacted. The search reads the store's
// block B-tree (every id it lists, and where), then the store's bytes once
// from the header to the declared size, and at each place a block may end
// (every 64 bytes; 512 in a 4 KiB-page offline store) takes the trailer
// there: a block whose signature fits its offset, whose id the B-tree does
// not list, and whose checksum matches is an unlisted block. Those whose
// first bytes (encoding undone) are a property context, alone or as the
// first block of a data tree that is unlisted too, are read as messages
// when their message class is IPM.*; each is written as an RFC 5322
// message (message.hpp), DIR/POSITION.deleted/ID.eml, ID its data's block
// id in hexadecimal.
//
// A deleted node's subnode tree (its recipient table, its large values,
// its attachments) is named only by the node B-tree entry that is gone,
// so it is found by what the two share. A message's properties name the
// value nodes that hold its large values, and a writer gives those ids
// from the store's own counter (nodes.hpp: counted_nid), so they name one
// node in the whole store: the unlisted subnode trees that hold the first
// such id the message names are read, and the one that fits (every
// subnode the message names is in it; attachments there when its flags
// say so, and not when they say none) is its own. A message that names no
// such node takes the unlisted tree whose id is the one just before its
// data's, when it fits: how some writers pair them (every message of
// enron.pst, 21 and 16 of the messages of two real offline stores, and
// never another message's tree there). Nothing is guessed: when two trees
// fit a message, or one tree is the only fit of two messages (two versions
// of one message), none is taken and the message says so. Measured with
// every message deleted: 71 of enron.pst's 71 messages, 179 of 183 and
// 162 of 162 of the offline stores' took a tree, each its own as their node
// B-trees had it.
//
// A property context that the index does not list, of a message whose
// search key or Internet message id a message the store lists has too, is
// an earlier version of it (a message edited, or moved), and is named so.
//
// Memory is bounded: the ids the block B-tree lists (16 bytes each, at
// most MOST_LISTED_BLOCKS), the unlisted blocks found (24 bytes each, at
// most MOST_UNLISTED_BLOCKS), the keys of the messages listed (8 bytes
// each, at most MOST_LISTED_KEYS), the counted value nodes unlisted
// subnode trees hold (8 bytes each, at most MOST_HELD_NIDS), a byte for
// each unlisted block and 16 for each message context; reaching a bound is
// said in the report. The store's bytes are read once; then each subnode
// tree's blocks to index them, each message's property context to choose
// its tree, and each message's blocks to write it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "evidence/image.hpp"
#include "stores/pst_format.hpp"
#include "stores/store.hpp"

inline constexpr std::size_t MOST_LISTED_BLOCKS = std::size_t{1} << 21;    // 32 MiB
inline constexpr std::size_t MOST_UNLISTED_BLOCKS = std::size_t{1} << 19;  // 12 MiB
inline constexpr std::size_t MOST_LISTED_KEYS = std::size_t{1} << 20;      // 8 MiB
inline constexpr std::size_t MOST_HELD_NIDS = std::size_t{1} << 21;        // 16 MiB
// Trees that hold one counted value node read to tell which fit a message.
inline constexpr std::size_t MOST_CANDIDATES = 16;

enum class deleted_kind : std::uint8_t { deleted, earlier_version };
const char* deleted_kind_name(deleted_kind k) noexcept;  // "deleted", "earlier-version"

// One message written.
struct deleted_message {
    std::uint64_t bid = 0;           // its data's block id
    std::uint64_t store_offset = 0;  // of its first block
    deleted_kind kind = deleted_kind::deleted;
    std::string message_class, subject, date, sender;  // date: ISO 8601 UTC, or empty
    std::uint64_t recipients_found = 0, recipients_missing = 0;
    std::uint64_t attachments_found = 0, attachments_missing = 0;
    // How its subnode tree was found: "subnode-ids", "adjacent-id", or
    // "none" (with why, when trees fit it but none was taken).
    std::string subnodes;
    std::uint64_t subnode_block = 0;  // the id of the subnode tree taken (0: none)
    bool by_trailers = false;  // one of its blocks lies in a stretch placed by trailers alone
    std::string missing;   // what could not be read back, as its X-Pstfind-Missing says
    std::string filename;  // relative to the carve folder
    std::uint64_t size = 0;  // bytes of the file
};

// What the search found in one store.
struct deleted_summary {
    bool searched = false;
    std::string not_searched;  // why, when it was not
    bool stopped = false;      // a stop signal ended it (and the run)
    std::uint64_t unlisted_blocks = 0, unlisted_bytes = 0;
    std::uint64_t read_bytes = 0;  // of the store, by the search, all reads counted
    // The unlisted blocks by what their first bytes are.
    std::uint64_t messages = 0;       // property contexts of IPM.* messages
    std::uint64_t other_items = 0;    // property contexts of anything else (folders, attachments)
    std::uint64_t tables = 0;         // table contexts
    std::uint64_t data_trees = 0, subnode_trees = 0;
    std::uint64_t other_blocks = 0;   // the rest: values, later blocks of a heap, bodies
    std::uint64_t deleted = 0, earlier_versions = 0;  // messages written, by kind
    std::uint64_t not_written = 0;    // message contexts that could not be read or written
    std::string note;                 // bounds reached and the like
};

struct deleted_sink {
    void* ctx = nullptr;
    void (*begin)(void* ctx) = nullptr;                                    // a message's file starts
    void (*bytes)(void* ctx, const unsigned char* p, std::size_t n) = nullptr;  // its bytes as written
    bool (*done)(void* ctx, const deleted_message& m) = nullptr;           // it is closed; false ends the search
    void (*poll)(void* ctx) = nullptr;                                     // between reads: stop signals
};

// A write into the carve folder failed: the path, and errno.
struct deleted_failure {
    std::string path;
    int err = 0;
};

// Searches the store whose header is h, read through r, writing each
// message into dir/sub/ (sub made when the first one is found; dir the
// carve folder, sub e.g. "1048576.deleted"). False when writing failed
// (failure says where); the summary then holds what was done.
//
// by_trailers: the stretches of the store (file_offset its store offset,
// sorted, none overlapping) whose bytes a rebuild placed by their blocks'
// trailers alone (stores/rebuild.hpp), where only 16-bit signatures put
// them: bytes crafted to fit would be placed as well. A message with a
// block in one of them is marked so, in its X-Pstfind-Recovered header and
// in what the sink is given.
bool search_deleted(const pst_header& h, const store_reader& r, const std::string& dir, const std::string& sub,
                    const deleted_sink& sink, deleted_summary& out, deleted_failure& failure,
                    const std::vector<byte_run>& by_trailers = {});
