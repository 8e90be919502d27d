#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kestrune::fp::host::detail {

// Any thread, not shared. A set of node pointers found by a key each node carries (its number, identifier or
// name): one pointer per slot, open addressing with linear probing, so an entry costs about 10 bytes where a
// QHash from key to number cost about 45 and kept a second handle of the key. `Traits` gives
// `hashKey(key)`, `hashNode(node)` and `matches(node, key)`; a node's key must not change while it is in the
// set.
template <class Node, class Traits>
class NodeSet {
public:
    class const_iterator {
    public:
        Node* operator*() const { return *slot_; }
        const_iterator& operator++() {
            ++slot_;
            skipEmpty();
            return *this;
        }
        bool operator==(const const_iterator& other) const { return slot_ == other.slot_; }
        bool operator!=(const const_iterator& other) const { return slot_ != other.slot_; }

    private:
        friend class NodeSet;
        const_iterator(Node* const* slot, Node* const* end) : slot_(slot), end_(end) { skipEmpty(); }
        void skipEmpty() {
            while (slot_ != end_ && !*slot_) {
                ++slot_;
            }
        }
        Node* const* slot_;
        Node* const* end_;
    };

    std::size_t size() const { return count_; }
    bool isEmpty() const { return count_ == 0; }
    const_iterator begin() const { return const_iterator(slots_.data(), slots_.data() + slots_.size()); }
    const_iterator end() const {
        return const_iterator(slots_.data() + slots_.size(), slots_.data() + slots_.size());
    }

    template <class Key>
    Node* find(const Key& key) const {
        if (count_ == 0) {
            return nullptr;
        }
        for (std::size_t i = home(Traits::hashKey(key));; i = (i + 1) & mask()) {
            Node* node = slots_[i];
            if (!node) {
                return nullptr;
            }
            if (Traits::matches(*node, key)) {
                return node;
            }
        }
    }

    // `node`'s key must not be in the set yet.
    void insert(Node* node) {
        if ((count_ + 1) * 5 > slots_.size() * 4) {
            grow();
        }
        place(node);
        ++count_;
    }

    // Removes this very node (not another one with the same key); false when it is not in the set.
    bool erase(const Node* node) {
        if (count_ == 0) {
            return false;
        }
        std::size_t i = home(Traits::hashNode(*node));
        while (slots_[i] != node) {
            if (!slots_[i]) {
                return false;
            }
            i = (i + 1) & mask();
        }
        // Backward shift: later entries of the same run move up, so no search ever stops early at the gap.
        slots_[i] = nullptr;
        for (std::size_t j = (i + 1) & mask(); slots_[j]; j = (j + 1) & mask()) {
            const std::size_t wanted = home(Traits::hashNode(*slots_[j]));
            const bool staysAfterGap = i <= j ? (wanted > i && wanted <= j) : (wanted > i || wanted <= j);
            if (!staysAfterGap) {
                slots_[i] = slots_[j];
                slots_[j] = nullptr;
                i = j;
            }
        }
        --count_;
        if (count_ == 0) {
            std::vector<Node*>().swap(slots_);
        }
        return true;
    }

    void clear() {
        std::vector<Node*>().swap(slots_);
        count_ = 0;
    }

    std::vector<Node*> nodes() const {
        std::vector<Node*> all;
        all.reserve(count_);
        for (Node* node : *this) {
            all.push_back(node);
        }
        return all;
    }

private:
    std::size_t mask() const { return slots_.size() - 1; }

    // Fibonacci hashing: the top bits of the product, so sequential inode numbers spread too.
    std::size_t home(std::size_t hash) const {
        return std::size_t((std::uint64_t(hash) * 0x9E3779B97F4A7C15ull) >> shift_);
    }

    void place(Node* node) {
        std::size_t i = home(Traits::hashNode(*node));
        while (slots_[i]) {
            i = (i + 1) & mask();
        }
        slots_[i] = node;
    }

    void grow() {
        std::vector<Node*> old;
        old.swap(slots_);
        const std::size_t capacity = old.empty() ? 8 : old.size() * 2;
        slots_.assign(capacity, nullptr);
        shift_ = 64;
        for (std::size_t c = capacity; c > 1; c >>= 1) {
            --shift_;
        }
        for (Node* node : old) {
            if (node) {
                place(node);
            }
        }
    }

    std::vector<Node*> slots_;
    std::size_t count_ = 0;
    unsigned shift_ = 64;
};

}  // namespace kestrune::fp::host::detail
