#include "messages/deleted.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "messages/encoding.hpp"
#include "messages/ltp.hpp"
#include "messages/message.hpp"
#include "messages/nodes.hpp"

namespace {

// A block the block B-tree lists: its id (without the reserved bit) and
// where it lies, its size in the top 16 bits of the offset.
struct listed_block {
    std::uint64_t key;
    std::uint64_t place;  // ib | cb << 48, and FAILED once it failed to verify or decode
};
constexpr std::uint64_t IB_MASK = (std::uint64_t{1} << 48) - 1;
// A block's offset is a multiple of 64: its lowest bit marks a listed
// block that failed when read, so that nothing grows with the failures.
constexpr std::uint64_t FAILED = 1;

enum class block_kind : std::uint8_t { raw, pc, tc, heap_other, data_tree, subnode_tree };

struct unlisted_block {
    std::uint64_t bid;  // as its trailer has it
    std::uint64_t ib;
    std::uint16_t cb, inflated;
    block_kind kind;
    bool consumed;  // the first block of an unlisted data tree: read through that
    bool failed;    // did not verify or decode when read
};

// The pass reads this much at a time, with the bytes of the largest block
// before it kept, for a block that straddles two reads.
constexpr std::size_t CHUNK = std::size_t{1} << 20;
constexpr std::size_t LOOKBACK = 65536 + 512;

std::uint64_t fnv(unsigned char tag, const std::string& bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    const auto mix = [&](unsigned char b) { h = (h ^ b) * 0x100000001b3ULL; };
    mix(tag);
    for (const char c : bytes)
        mix(static_cast<unsigned char>(c));
    return h;
}

bool is_ipm(const std::string& cls) {
    return cls.size() >= 3 && (cls[0] == 'I' || cls[0] == 'i') && (cls[1] == 'P' || cls[1] == 'p') &&
           (cls[2] == 'M' || cls[2] == 'm') && (cls.size() == 3 || cls[3] == '.');
}

class store_blocks final : public block_source {
public:
    store_blocks(const store_reader& r, pst_format f, std::uint8_t crypt, std::vector<listed_block>& listed,
                 std::vector<unlisted_block>& unlisted)
        : r_(r), f_(f), l_(block_layout_of(f)), crypt_(crypt), listed_(listed), unlisted_(unlisted) {}

    // Decodes the block whose stored bytes (cb of them, of which the
    // trailer says inflated in a 4 KiB-page store) are p into out.
    static bool decode(pst_format f, std::uint8_t crypt, std::uint64_t bid, const unsigned char* p, std::size_t cb,
                       std::size_t inflated, std::vector<unsigned char>& out) {
        out.assign(p, p + cb);
        if (!is_internal(bid) && !decode_block(out.data(), out.size(), crypt, bid))
            return false;
        if (f == pst_format::ost_4k && inflated != cb) {
            std::vector<unsigned char> wide(inflated);
            uLongf n = inflated;
            if (::uncompress(wide.data(), &n, out.data(), static_cast<uLong>(out.size())) != Z_OK || n != inflated)
                return false;
            out.swap(wide);
        }
        return true;
    }

    bool get(std::uint64_t bid, std::vector<unsigned char>& out) override {
        const found b = find(bid);
        if (!b.usable())
            return false;
        const std::size_t span = block_span(f_, b.cb);
        buffer_.resize(span);
        const bref ref{b.full_bid, b.ib};
        if (r_(b.ib, buffer_.data(), span) != span || !block_verifies(buffer_.data(), span, f_, ref, b.cb)) {
            b.fail();
            return false;
        }
        if (stretches_ != nullptr && !touched) {
            const auto it = std::upper_bound(stretches_->begin(), stretches_->end(), b.ib,
                                             [](std::uint64_t x, const byte_run& t) { return x < t.file_offset + t.len; });
            touched = it != stretches_->end() && it->file_offset < b.ib + span;
        }
        const std::size_t inflated =
            l_.inflated_at != 0 ? static_cast<std::size_t>(load_le(buffer_.data() + span - l_.trailer + l_.inflated_at, 2)) : b.cb;
        if (!decode(f_, crypt_, b.full_bid, buffer_.data(), b.cb, inflated, out)) {
            b.fail();
            return false;
        }
        return true;
    }

    bool has(std::uint64_t bid) override { return find(bid).usable(); }

    // Whether a block read since the last reset lies in one of stretches
    // (sorted, none overlapping), when given.
    void watch(const std::vector<byte_run>& stretches) { stretches_ = &stretches; }
    bool touched = false;

    const unlisted_block* unlisted(std::uint64_t bid) const { return unlisted_entry(bid); }

private:
    // Where a block lies, as the index of unlisted blocks or else the
    // block B-tree has it, and its mark of failure.
    struct found {
        listed_block* listed = nullptr;
        unlisted_block* unlisted = nullptr;
        std::uint64_t full_bid = 0, ib = 0;
        std::uint16_t cb = 0;
        bool usable() const {
            return unlisted != nullptr ? !unlisted->failed : listed != nullptr && (listed->place & FAILED) == 0;
        }
        void fail() const {
            if (unlisted != nullptr)
                unlisted->failed = true;
            else
                listed->place |= FAILED;
        }
    };

    unlisted_block* unlisted_entry(std::uint64_t bid) const {
        const auto it = std::lower_bound(unlisted_.begin(), unlisted_.end(), block_key(bid),
                                         [](const unlisted_block& b, std::uint64_t k) { return block_key(b.bid) < k; });
        return it != unlisted_.end() && block_key(it->bid) == block_key(bid) ? &*it : nullptr;
    }

    found find(std::uint64_t bid) const {
        found f;
        if (unlisted_block* u = unlisted_entry(bid)) {
            f.unlisted = u;
            f.full_bid = u->bid;
            f.ib = u->ib;
            f.cb = u->cb;
            return f;
        }
        const auto it = std::lower_bound(listed_.begin(), listed_.end(), block_key(bid),
                                         [](const listed_block& b, std::uint64_t k) { return b.key < k; });
        if (it == listed_.end() || it->key != block_key(bid))
            return f;
        f.listed = &*it;
        f.full_bid = bid;
        f.ib = it->place & IB_MASK & ~FAILED;
        f.cb = static_cast<std::uint16_t>(it->place >> 48);
        return f;
    }

    const store_reader& r_;
    pst_format f_;
    block_layout l_;
    std::uint8_t crypt_;
    std::vector<listed_block>& listed_;
    std::vector<unlisted_block>& unlisted_;
    std::vector<unsigned char> buffer_;
    const std::vector<byte_run>* stretches_ = nullptr;
};

// The block B-tree's leaves, gathered by the walk.
struct listing {
    std::vector<listed_block>& blocks;
    bool pages_ok = true;
    bool full = false;
    std::uint64_t highest_kept = 0;
    static void page(void* ctx, const bref&, bool ok, std::uint8_t) {
        static_cast<listing*>(ctx)->pages_ok = static_cast<listing*>(ctx)->pages_ok && ok;
    }
    static void block(void* ctx, const bbt_entry& e) {
        auto& l = *static_cast<listing*>(ctx);
        if (l.blocks.size() == MOST_LISTED_BLOCKS) {
            l.full = true;
            return;
        }
        l.blocks.push_back({block_key(e.ref.bid), (e.ref.ib & IB_MASK) | std::uint64_t{e.cb} << 48});
    }
};

struct searcher {
    const pst_header& h;
    const store_reader& r;
    const std::string& dir;
    const std::string& sub;
    const deleted_sink& sink;
    deleted_summary& out;
    deleted_failure& failure;
    const std::vector<byte_run>& by_trailers;
    block_layout l = block_layout_of(h.format);
    std::uint8_t crypt = 0;
    std::vector<listed_block> listed{};
    std::vector<unlisted_block> unlisted{};
    std::vector<std::uint64_t> keys{};  // of the messages listed
    std::uint64_t highest_listed = UINT64_MAX;  // ids above it were not searched (the index's bound)
    std::uint64_t unsearched = 0;
    bool keys_full = false, unlisted_full = false;
    bool made_dir = false;
    // Counted value nodes that unlisted subnode trees hold: the id, and
    // the tree's place in `unlisted`; sorted by id.
    struct held_nid {
        std::uint32_t nid, tree;
    };
    std::vector<held_nid> held{};
    bool held_full = false;
    // What a message context would take: the tree (NO_TREE: none), how
    // many fit, whether found by the ids of its value nodes.
    static constexpr std::uint32_t NO_TREE = UINT32_MAX;
    struct pick {
        std::uint32_t pc = 0, tree = NO_TREE;
        std::uint32_t key = 0;        // the counted value node it was found by
        std::uint64_t search_key = 0;  // a digest of its search key (0: none)
        std::uint16_t fitting = 0;
        bool opened = false, by_ids = false, ipm = false, versions = false;
    };
    // Per unlisted block: how many messages would take it (at most 2 kept).
    std::vector<std::uint8_t> claims{};

    bool listed_id(std::uint64_t bid) const {
        const std::uint64_t k = block_key(bid);
        return std::binary_search(listed.begin(), listed.end(), listed_block{k, 0},
                                  [](const listed_block& a, const listed_block& b) { return a.key < b.key; });
    }
    const listed_block* listed_entry(std::uint64_t bid) const {
        const auto it = std::lower_bound(listed.begin(), listed.end(), block_key(bid),
                                         [](const listed_block& b, std::uint64_t k) { return b.key < k; });
        return it != listed.end() && it->key == block_key(bid) ? &*it : nullptr;
    }

    // The keys a message's property context carries, for telling an
    // earlier version from a deletion.
    static void keys_of(const message_reader& m, std::uint64_t& search_key, std::uint64_t& message_id) {
        const std::string sk = m.binary(PID_SEARCH_KEY), id = m.text(PID_INTERNET_MESSAGE_ID);
        search_key = sk.empty() ? 0 : fnv('S', sk);
        message_id = id.empty() ? 0 : fnv('M', id);
    }

    void note_listed_message(const unsigned char* p, std::size_t n) {
        unsigned char client = 0;
        if (!heap_header(p, n, client) || client != CLIENT_PC)
            return;
        struct none final : block_source {
            bool get(std::uint64_t, std::vector<unsigned char>&) override { return false; }
            bool has(std::uint64_t) override { return false; }
        } nothing;
        message_reader m(nothing, l);
        if (!m.open_block(p, n) || !is_ipm(m.text(PID_MESSAGE_CLASS)))
            return;
        std::uint64_t a, b;
        keys_of(m, a, b);
        for (const std::uint64_t k : {a, b}) {
            if (k == 0)
                continue;
            if (keys.size() == MOST_LISTED_KEYS) {
                keys_full = true;
                return;
            }
            keys.push_back(k);
        }
    }

    // What the block whose stored bytes are p is, by its first bytes.
    block_kind kind_of(std::uint64_t bid, const unsigned char* p, std::uint16_t cb, std::uint16_t inflated,
                       std::vector<unsigned char>& scratch) const {
        if (is_internal(bid)) {
            switch (internal_kind_of(l, p, cb)) {
            case internal_kind::data_tree: return block_kind::data_tree;
            case internal_kind::subnode_tree: return block_kind::subnode_tree;
            case internal_kind::none: break;
            }
            return block_kind::raw;
        }
        const std::size_t head = std::min<std::size_t>(cb, 16);
        std::size_t whole = cb;
        if (h.format == pst_format::ost_4k && inflated != cb) {
            if (!store_blocks::decode(h.format, crypt, bid, p, cb, inflated, scratch))
                return block_kind::raw;
            whole = scratch.size();
        } else {
            scratch.assign(p, p + head);
            decode_block(scratch.data(), scratch.size(), crypt, bid);
        }
        // The header's first 4 bytes are all that is read; the page map's
        // offset is checked against the whole block.
        unsigned char client = 0;
        if (scratch.size() < 12 || !heap_header(scratch.data(), whole, client))
            return block_kind::raw;
        return client == CLIENT_PC ? block_kind::pc : client == CLIENT_TC ? block_kind::tc : block_kind::heap_other;
    }

    // The block whose trailer ends at store offset end, its bytes in buf
    // from store offset base on.
    void look(std::uint64_t end, const unsigned char* buf, std::uint64_t base, std::vector<unsigned char>& scratch) {
        const unsigned char* t = buf + (end - base) - l.trailer;
        const auto cb = static_cast<std::uint16_t>(load_le(t, 2));
        if (cb == 0)
            return;
        const std::size_t span = block_span(h.format, cb);
        if (span > end || end - span < h.header_size || end - span < base)
            return;
        const std::uint64_t ib = end - span;
        const std::uint64_t bid = load_le(t + l.bid_at, l.word);
        if (bid == 0 || load_le(t + 2, 2) != page_signature(ib, bid))
            return;
        const unsigned char* p = buf + (ib - base);
        const std::uint16_t inflated =
            l.inflated_at != 0 ? static_cast<std::uint16_t>(load_le(t + l.inflated_at, 2)) : cb;
        if (const listed_block* e = listed_entry(bid)) {
            // A message the store lists, in its place: its keys, when its
            // property context is all in this block.
            if ((e->place & IB_MASK) == ib && !is_internal(bid) &&
                static_cast<std::uint32_t>(load_le(t + l.crc_at, 4)) == pst_crc(p, cb)) {
                std::vector<unsigned char> whole;
                if (store_blocks::decode(h.format, crypt, bid, p, cb, inflated, whole))
                    note_listed_message(whole.data(), whole.size());
            }
            return;
        }
        if (block_key(bid) > highest_listed) {
            ++unsearched;
            return;
        }
        if (!block_verifies(p, span, h.format, bref{bid, ib}, cb))
            return;
        ++out.unlisted_blocks;
        out.unlisted_bytes += span;
        const block_kind k = kind_of(bid, p, cb, inflated, scratch);
        switch (k) {
        case block_kind::pc: break;  // counted once read
        case block_kind::tc: ++out.tables; break;
        case block_kind::data_tree: ++out.data_trees; break;
        case block_kind::subnode_tree: ++out.subnode_trees; break;
        case block_kind::heap_other:
        case block_kind::raw: ++out.other_blocks; break;
        }
        if (unlisted.size() == MOST_UNLISTED_BLOCKS) {
            unlisted_full = true;
            return;
        }
        unlisted.push_back({bid, ib, cb, inflated, k, false, false});
    }

    bool pass() {
        const std::uint64_t size = *h.file_eof;
        std::unique_ptr<unsigned char[]> buf(new unsigned char[LOOKBACK + CHUNK]);
        std::vector<unsigned char> scratch;
        std::uint64_t base = 0, have = 0;  // buf holds store bytes [base, base + have)
        std::uint64_t next_end = l.align;  // the next place a block may end
        for (std::uint64_t at = 0; at < size;) {
            if (sink.poll != nullptr)
                sink.poll(sink.ctx);
            // Keep the last LOOKBACK bytes, then read the next chunk after them.
            if (have > LOOKBACK) {
                std::memmove(buf.get(), buf.get() + (have - LOOKBACK), LOOKBACK);
                base += have - LOOKBACK;
                have = LOOKBACK;
            }
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, size - at));
            const std::size_t got = r(at, buf.get() + have, want);
            have += got;
            at += got;
            for (; next_end <= base + have; next_end += l.align)
                if (next_end >= base + l.trailer)
                    look(next_end, buf.get(), base, scratch);
            if (got < want) {
                out.note += std::string(out.note.empty() ? "" : "; ") + "the store could be read only up to byte " +
                            std::to_string(at);
                break;
            }
        }
        return true;
    }

    // Whether subnode tree sub fits message m: every subnode its
    // properties name is there, and attachments are there when its flags
    // say it has some, and not when they say it has none.
    static bool fits(const message_reader& m) {
        for (const property& p : m.properties().all())
            if (names_subnode(p) && m.subnodes().find(p.value) == nullptr)
                return false;
        std::uint64_t flags = 0;
        if (m.integer(PID_MESSAGE_FLAGS, flags)) {
            const bool attached = std::any_of(m.subnodes().entries.begin(), m.subnodes().entries.end(),
                                              [](const node_ref& e) { return (e.nid & 0x1F) == NID_TYPE_ATTACHMENT; });
            if (attached != ((flags & MESSAGE_HAS_ATTACHMENTS) != 0))
                return false;
        }
        return true;
    }
    static bool names_subnode(const property& p) {
        return (p.type == PT_BINARY || p.type == PT_UNICODE || p.type == PT_STRING8 || p.type == PT_OBJECT) &&
               (p.value & 0x1F) != 0;
    }

    unlisted_block* unlisted_at(std::uint64_t bid) {
        const auto it = std::lower_bound(unlisted.begin(), unlisted.end(), block_key(bid),
                                         [](const unlisted_block& b, std::uint64_t k) { return block_key(b.bid) < k; });
        return it != unlisted.end() && block_key(it->bid) == block_key(bid) ? &*it : nullptr;
    }

    // The index of counted value nodes (counted_nid) that unlisted subnode
    // trees hold. An SLBLOCK that an unlisted SIBLOCK names is read
    // through it, not as a tree of its own.
    void index_trees(store_blocks& blocks) {
        std::vector<unsigned char> b;
        for (const unlisted_block& u : unlisted) {
            if (u.kind != block_kind::subnode_tree || !blocks.get(u.bid, b) || b.size() < l.sl_header || b[1] != 1)
                continue;
            const std::size_t n = static_cast<std::size_t>(load_le(b.data() + 2, 2));
            for (std::size_t i = 0; i < n && l.sl_header + (2 * i + 2) * l.word <= b.size(); ++i)
                if (unlisted_block* c = unlisted_at(load_le(b.data() + l.sl_header + (2 * i + 1) * l.word, l.word));
                    c != nullptr && c->kind == block_kind::subnode_tree && block_key(c->bid) != block_key(u.bid))
                    c->consumed = true;
        }
        for (std::size_t i = 0; i < unlisted.size() && !held_full; ++i) {
            const unlisted_block& u = unlisted[i];
            if (u.kind != block_kind::subnode_tree || u.consumed)
                continue;
            for (const node_ref& e : read_subnodes(blocks, l, u.bid, MOST_SUBNODES).entries) {
                if (!counted_nid(e.nid))
                    continue;
                if (held.size() == MOST_HELD_NIDS) {
                    held_full = true;
                    break;
                }
                held.push_back({static_cast<std::uint32_t>(e.nid), static_cast<std::uint32_t>(i)});
            }
        }
        std::sort(held.begin(), held.end(),
                  [](const held_nid& x, const held_nid& y) { return x.nid != y.nid ? x.nid < y.nid : x.tree < y.tree; });
    }

    // Which unlisted subnode tree message data would take (see
    // deleted.hpp): by a counted value node its properties name, the
    // trees that hold that node and fit; with none named, the tree of the
    // id just before the data's when it fits.
    pick choose(store_blocks& blocks, std::uint32_t at) {
        pick p;
        p.pc = at;
        message_reader m(blocks, l);
        const std::uint64_t data = unlisted[at].bid;
        if (!m.open(data, 0))
            return p;
        p.opened = true;
        p.ipm = is_ipm(m.text(PID_MESSAGE_CLASS));
        if (!p.ipm)
            return p;
        std::uint32_t key = 0;
        for (const property& q : m.properties().all())
            if (names_subnode(q) && counted_nid(q.value)) {
                key = q.value;
                break;
            }
        if (key != 0) {
            p.by_ids = true;
            p.key = key;
            std::uint64_t message_id = 0;
            keys_of(m, p.search_key, message_id);
            if (held_full)
                return p;
            auto it = std::lower_bound(held.begin(), held.end(), key,
                                       [](const held_nid& e, std::uint32_t k) { return e.nid < k; });
            std::size_t holding = 0;
            for (; it != held.end() && it->nid == key; ++it) {
                // More trees than this that hold one counted node are
                // copies of one message, or crafted: none is taken, and
                // none is read.
                if (++holding > MOST_CANDIDATES) {
                    p.fitting = static_cast<std::uint16_t>(holding);
                    break;
                }
                m.use_subnodes(unlisted[it->tree].bid);
                if (!fits(m))
                    continue;
                ++p.fitting;
                p.tree = it->tree;
            }
            if (p.fitting != 1)
                p.tree = NO_TREE;
            return p;
        }
        const std::uint64_t k = block_key(data);
        if (is_internal(data) || k < 4)
            return p;
        if (const unlisted_block* s = unlisted_at(k - 2);
            s != nullptr && s->kind == block_kind::subnode_tree && !s->consumed) {
            m.use_subnodes(s->bid);
            if (!fits(m))
                return p;
            p.tree = static_cast<std::uint32_t>(s - unlisted.data());
            p.fitting = 1;
        }
        return p;
    }

    // Versions of one message: k property contexts with one search key,
    // each fitting every one of the k subnode trees that hold the value
    // node they name (an edit writes the message's blocks anew, its value
    // nodes keeping their ids). Ids are given in increasing order, so the
    // i-th oldest context is paired with the i-th oldest tree. The real
    // ANSI store's one message has two such versions, its earlier one
    // unlisted since.
    void pair_versions(std::vector<pick>& picks) {
        std::vector<std::uint32_t> group;  // places in picks, sorted by key
        for (std::uint32_t i = 0; i < picks.size(); ++i)
            if (picks[i].by_ids && picks[i].fitting >= 2 && picks[i].fitting <= MOST_CANDIDATES && picks[i].search_key != 0)
                group.push_back(i);
        std::sort(group.begin(), group.end(), [&](std::uint32_t a, std::uint32_t b) {
            return picks[a].key != picks[b].key ? picks[a].key < picks[b].key : picks[a].pc < picks[b].pc;
        });
        for (std::size_t from = 0; from < group.size();) {
            std::size_t to = from + 1;
            while (to < group.size() && picks[group[to]].key == picks[group[from]].key)
                ++to;
            const pick& first = picks[group[from]];
            const auto [lo, hi] = std::equal_range(held.begin(), held.end(), held_nid{first.key, 0},
                                                   [](const held_nid& x, const held_nid& y) { return x.nid < y.nid; });
            const auto k = static_cast<std::size_t>(hi - lo);
            const bool versions = to - from == k && std::all_of(group.begin() + static_cast<std::ptrdiff_t>(from),
                                                                group.begin() + static_cast<std::ptrdiff_t>(to), [&](std::uint32_t g) {
                                                                    return picks[g].fitting == k && picks[g].search_key == first.search_key;
                                                                });
            // held is sorted by tree within an id, and unlisted by block
            // id, so both run oldest first.
            for (std::size_t i = 0; versions && i < k; ++i) {
                pick& p = picks[group[from + i]];
                p.tree = (lo + static_cast<std::ptrdiff_t>(i))->tree;
                p.versions = true;
            }
            from = to;
        }
    }

    bool write_message(store_blocks& blocks, const pick& choice) {
        const unlisted_block& u = unlisted[choice.pc];
        const std::uint64_t data = u.bid;
        if (!choice.opened) {
            ++out.not_written;
            return true;
        }
        if (!choice.ipm) {
            ++out.other_items;
            return true;
        }
        blocks.touched = false;
        message_reader m(blocks, l);
        std::string how = "none";
        std::string why = "no subnode tree of its own was found";
        const bool taken = choice.tree != NO_TREE && claims[choice.tree] == 1;
        if (taken) {
            how = choice.versions ? "version-order" : choice.by_ids ? "subnode-ids" : "adjacent-id";
        } else if (choice.tree != NO_TREE) {
            how = "none: its subnode tree fits another message too";
            why = "the one subnode tree that fits it fits another message too: not taken";
        } else if (choice.fitting > 1) {
            if (choice.fitting > MOST_CANDIDATES) {
                how = "none: more than " + std::to_string(MOST_CANDIDATES) + " subnode trees hold its values";
                why = "more than " + std::to_string(MOST_CANDIDATES) + " subnode trees hold its values: none taken";
            } else {
                how = "none: " + std::to_string(choice.fitting) + " subnode trees fit";
                why = std::to_string(choice.fitting) + " subnode trees fit it: none taken";
            }
        } else if (choice.by_ids && held_full) {
            why = "the index of subnode ids was full";
        }
        if (!m.open(data, taken ? unlisted[choice.tree].bid : 0)) {
            ++out.not_written;
            return true;
        }
        message_fields f = m.fields();
        ++out.messages;
        if (!taken)
            f.missing.insert(f.missing.begin(), "subnodes (" + why + ")");
        std::uint64_t a, b;
        keys_of(m, a, b);
        const bool earlier = (a != 0 && std::binary_search(keys.begin(), keys.end(), a)) ||
                             (b != 0 && std::binary_search(keys.begin(), keys.end(), b));
        deleted_message d;
        d.bid = data;
        d.store_offset = u.ib;
        d.kind = earlier ? deleted_kind::earlier_version : deleted_kind::deleted;
        d.message_class = f.message_class;
        d.subject = f.subject;
        d.date = iso_date(f.date);
        d.sender = !f.from_header.empty() ? f.from_header
                   : f.sender_name.empty() ? f.sender_address
                   : f.sender_address.empty() ? f.sender_name
                                              : f.sender_name + " <" + f.sender_address + ">";
        d.recipients_found = f.recipients.size();
        d.recipients_missing = f.recipients_missing;
        d.attachments_found = f.attachments_found;
        d.attachments_missing = f.attachments_missing;
        d.subnodes = how;
        d.subnode_block = taken ? unlisted[choice.tree].bid : 0;
        char id[24];
        std::snprintf(id, sizeof id, "%" PRIx64, data);
        d.filename = sub + "/" + id + ".eml";
        const std::string path = dir + "/" + d.filename;
        // Its attachments are read only as the file is written, after the
        // headers: where bytes were placed by trailers and nothing read so
        // far lies there, the message is written once to nowhere first, so
        // that its header can say whether any of its blocks does.
        if (!by_trailers.empty() && !blocks.touched && !dry_run(m, f))
            return fail("/dev/null");
        d.by_trailers = blocks.touched;
        if (!made_dir) {
            if (::mkdir((dir + "/" + sub).c_str(), 0777) != 0 && errno != EEXIST)
                return fail(dir + "/" + sub);
            made_dir = true;
        }
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) {  // the same id twice: written once
                ++out.not_written;
                return true;
            }
            return fail(path);
        }
        if (sink.begin != nullptr)
            sink.begin(sink.ctx);
        const std::vector<std::string> extra = {
            std::string("X-Pstfind-Recovered: ") + (earlier ? "an earlier version of a message the store lists"
                                                            : "a message the store no longer lists") +
            ", block 0x" + id + " at store offset " + std::to_string(u.ib) +
            (d.by_trailers ? "; some of its blocks lie where the rebuild placed bytes by their trailers alone, which "
                             "bytes crafted to fit would match as well"
                           : "")};
        struct counting {
            const deleted_sink& s;
            std::uint64_t n = 0;
        } c{sink};
        const auto tee = [](void* ctx, const unsigned char* p, std::size_t n) {
            auto& cc = *static_cast<counting*>(ctx);
            cc.n += n;
            if (cc.s.bytes != nullptr)
                cc.s.bytes(cc.s.ctx, p, n);
        };
        // A message cut short by a full disk is not left behind: the
        // report lists every file in the folder as whole.
        const bool written = m.write_eml(fd, f, extra, tee, &c);
        int err = errno;
        const bool closed = ::close(fd) == 0 || errno == EINTR;
        if (written && !closed)
            err = errno;
        if (!written || !closed) {
            ::unlink(path.c_str());
            errno = err;
            return fail(path);
        }
        d.size = c.n;
        for (const std::string& x : f.missing)
            d.missing += (d.missing.empty() ? "" : ", ") + x;
        ++(earlier ? out.earlier_versions : out.deleted);
        if (sink.done != nullptr && !sink.done(sink.ctx, d))
            return false;
        return true;
    }

    bool dry_run(message_reader& m, const message_fields& f) {
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0)
            return false;
        const auto nowhere = [](void*, const unsigned char*, std::size_t) {};
        const bool ok = m.write_eml(null, f, {}, nowhere, nullptr);
        const int err = errno;
        ::close(null);
        errno = err;
        return ok;
    }

    bool fail(const std::string& path) {
        failure.path = path;
        failure.err = errno;
        return false;
    }

    bool run() {
        // The index of what the block B-tree lists.
        listing li{listed};
        const std::uint64_t most_pages = *h.file_eof / page_size(h.format) + 2;
        const tree_visitor v{listing::page, listing::block, nullptr, &li};
        const bool walked = walk_tree(h.format, r, *h.bbt, PTYPE_BBT, most_pages, v);
        if (!walked || !li.pages_ok) {
            out.not_searched = "the block B-tree did not verify whole, so the blocks it lists cannot be told from "
                               "deleted ones";
            return true;
        }
        if (!std::is_sorted(listed.begin(), listed.end(), [](const listed_block& a, const listed_block& b) { return a.key < b.key; }))
            std::sort(listed.begin(), listed.end(), [](const listed_block& a, const listed_block& b) { return a.key < b.key; });
        if (li.full)
            highest_listed = listed.empty() ? 0 : listed.back().key;
        out.searched = true;
        pass();
        std::sort(keys.begin(), keys.end());
        std::stable_sort(unlisted.begin(), unlisted.end(),
                         [](const unlisted_block& a, const unlisted_block& b) { return block_key(a.bid) < block_key(b.bid); });
        // The same id twice (a block copied whole): the first place kept.
        unlisted.erase(std::unique(unlisted.begin(), unlisted.end(),
                                   [](const unlisted_block& a, const unlisted_block& b) { return block_key(a.bid) == block_key(b.bid); }),
                       unlisted.end());
        store_blocks blocks(r, h.format, crypt, listed, unlisted);
        if (!by_trailers.empty())
            blocks.watch(by_trailers);
        // A property context that is the first block of an unlisted data
        // tree is read through the tree.
        std::vector<unsigned char> b;
        for (unlisted_block& u : unlisted) {
            if (u.kind != block_kind::data_tree || !blocks.get(u.bid, b) || b.size() < 8 + l.word)
                continue;
            std::uint64_t first = load_le(b.data() + 8, l.word);
            if (b[1] == 2) {
                std::vector<unsigned char> x;
                if (!is_internal(first) || !blocks.get(first, x) || x.size() < 8 + l.word || x[1] != 1)
                    continue;
                first = load_le(x.data() + 8, l.word);
            }
            if (unlisted_block* c = const_cast<unlisted_block*>(blocks.unlisted(first)); c != nullptr && c->kind == block_kind::pc) {
                c->consumed = true;
                u.kind = block_kind::pc;
            }
        }
        index_trees(blocks);
        // Each message's tree is chosen before any is written: a tree two
        // messages would take goes to neither.
        std::vector<pick> picks;
        claims.assign(unlisted.size(), 0);
        for (std::size_t i = 0; i < unlisted.size(); ++i) {
            if (unlisted[i].kind != block_kind::pc || unlisted[i].consumed)
                continue;
            if (sink.poll != nullptr)
                sink.poll(sink.ctx);
            picks.push_back(choose(blocks, static_cast<std::uint32_t>(i)));
        }
        pair_versions(picks);
        for (const pick& p : picks)
            if (p.tree != NO_TREE && claims[p.tree] < 2)
                ++claims[p.tree];
        for (const pick& p : picks) {
            if (sink.poll != nullptr)
                sink.poll(sink.ctx);
            if (!write_message(blocks, p))
                return false;
        }
        if (unsearched != 0)
            out.note += std::string(out.note.empty() ? "" : "; ") + "the index of listed blocks reached its bound of " +
                        std::to_string(MOST_LISTED_BLOCKS) + " ids: " + std::to_string(unsearched) +
                        " blocks of higher ids were not searched";
        if (unlisted_full)
            out.note += std::string(out.note.empty() ? "" : "; ") + "the index of unlisted blocks reached its bound of " +
                        std::to_string(MOST_UNLISTED_BLOCKS) + ": blocks past it were counted, not read";
        if (held_full)
            out.note += std::string(out.note.empty() ? "" : "; ") + "the index of subnode ids reached its bound of " +
                        std::to_string(MOST_HELD_NIDS) + ": messages whose subnodes are found by them were written without";
        if (keys_full)
            out.note += std::string(out.note.empty() ? "" : "; ") + "the index of listed messages' keys reached its bound of " +
                        std::to_string(MOST_LISTED_KEYS) + ": some earlier versions may be named deleted";
        return true;
    }
};

}  // namespace

const char* deleted_kind_name(deleted_kind k) noexcept {
    return k == deleted_kind::earlier_version ? "earlier-version" : "deleted";
}

bool search_deleted(const pst_header& h, const store_reader& r, const std::string& dir, const std::string& sub,
                    const deleted_sink& sink, deleted_summary& out, deleted_failure& failure,
                    const std::vector<byte_run>& by_trailers) {
    out = {};
    if (!h.file_eof || !h.bbt || !h.nbt || !h.crypt_method) {
        out.not_searched = "the header does not name the store's size and B-trees";
        return true;
    }
    if (*h.crypt_method > 2) {
        out.not_searched = "the header's encryption byte " + std::to_string(*h.crypt_method) + " is not one of 0, 1 or 2";
        return true;
    }
    // The store as the search sees it: nothing past the declared size.
    // Counting what it reads, for the report: the pass reads the store
    // once, and what follows reads the blocks of the B-tree, the subnode
    // trees and the messages again.
    struct bounded {
        const store_reader& r;
        std::uint64_t size;
        std::uint64_t* read_bytes;
        static std::size_t read(const void* ctx, std::uint64_t at, unsigned char* dst, std::size_t n) {
            const auto& b = *static_cast<const bounded*>(ctx);
            if (at > b.size || n > b.size - at)
                n = at > b.size ? 0 : static_cast<std::size_t>(b.size - at);
            const std::size_t got = n == 0 ? 0 : b.r(at, dst, n);
            *b.read_bytes += got;
            return got;
        }
    } b{r, *h.file_eof, &out.read_bytes};
    const store_reader in_store{bounded::read, &b};
    searcher s{.h = h, .r = in_store, .dir = dir, .sub = sub, .sink = sink, .out = out, .failure = failure,
               .by_trailers = by_trailers};
    s.crypt = *h.crypt_method;
    return s.run();
}
