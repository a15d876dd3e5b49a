#pragma once
// A tree keyed by "/"-separated topic levels; each node holds the objects whose
// key ends there. Used for subscriptions (keys are filters, searched by topic
// name) and for retained messages (keys are names, searched by filter).
//
// Concurrency: every node has its own reader-writer lock over its children and
// its object list. Searches take only shared locks, one node at a time, so
// searches run in parallel; a change to a node's objects happens under that
// node's exclusive lock, so a search copies each node's objects either before
// or after a change. Children are created under the parent's exclusive lock, so
// concurrent insertions through one path share one node.
//
// A node left with no objects and no children is taken out of its parent by the
// removal that emptied it, under the parent's and then its own exclusive lock,
// and marked removed. Children are shared pointers: a walk holding a node that
// is taken out meanwhile reads it safely (it is empty). Nothing is ever added to
// a removed node; an insertion that reaches one starts again from the root, so
// an object is never stored where no search can reach it.
//
// Every walk is iterative: a client decides the depth (a 65535-byte topic can
// have 32768 levels).

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "halvik/topic/TopicLevels.h"

namespace halvik {

// kDedupeAcrossNodes: equal objects may be stored under different keys, so results are
// checked for them; an owner that keeps each object under one key only turns it off.
template <typename T, typename Hash = std::hash<T>, typename Eq = std::equal_to<T>,
          bool kDedupeAcrossNodes = true>
class TopicTreeNode {
public:
    static constexpr std::string_view ONE_SYMBOL = "+";
    static constexpr std::string_view MORE_SYMBOL = "#";
    static constexpr std::string_view kRootName = "root";

    using NodePtr = std::shared_ptr<TopicTreeNode>;
    using ConstNodePtr = std::shared_ptr<const TopicTreeNode>;

    explicit TopicTreeNode(std::string topic = std::string(kRootName)) : topic_(std::move(topic)) {}

    // Takes the subtree apart level by level instead of by nested destructors.
    ~TopicTreeNode() {
        std::vector<NodePtr> pending;
        detachChildren(pending);
        while (!pending.empty()) {
            NodePtr node = std::move(pending.back());
            pending.pop_back();
            node->detachChildren(pending);
        }
    }

    TopicTreeNode(const TopicTreeNode&) = delete;
    TopicTreeNode& operator=(const TopicTreeNode&) = delete;

    // The level name of this node ("root" for a root).
    const std::string& topic() const { return topic_; }

    // Stores the object under the key unless an equal one is there; true when added.
    bool addObjectTopic(std::string_view key, const T& object) {
        return atLeaf(splitTopic(key), [&](TopicTreeNode& node) {
            if (node.findLocked(object) != node.objects_.end())
                return false;
            node.objects_.push_back(object);
            return true;
        });
    }

    // Stores the object under the key, taking the place of an equal one (same position)
    // in one step; true when no equal object was there.
    bool replaceObjectTopic(std::string_view key, const T& object) {
        return atLeaf(splitTopic(key), [&](TopicTreeNode& node) {
            auto it = node.findLocked(object);
            if (it != node.objects_.end()) {
                *it = object;
                return false;
            }
            node.objects_.push_back(object);
            return true;
        });
    }

    // Removes the object equal to the given one from the node of the key. The key's
    // levels are plain names here ("+" and "#" included). Nodes left empty on the
    // key's path are taken out. True when an object was removed.
    bool removeObjectTopic(std::string_view key, const T& object) {
        return removeObjectTopicIf(key, object, [](const T&) { return true; });
    }

    // Removes the object equal to `probe` from the node of the key, in one step, only
    // when `pred(stored object)` holds; then takes out the nodes left empty on the
    // key's path. True when an object was removed.
    template <typename Pred>
    bool removeObjectTopicIf(std::string_view key, const T& probe, Pred pred) {
        std::vector<NodePtr> path;
        if (!find(splitTopic(key), path))
            return false;
        TopicTreeNode& node = path.empty() ? *this : *path.back();
        bool removed = false;
        {
            std::unique_lock lock(node.mutex_);
            auto it = node.findLocked(probe);
            if (it != node.objects_.end() && pred(std::as_const(*it))) {
                node.objects_.erase(it);
                removed = true;
            }
        }
        prune(path);
        return removed;
    }

    // Removes every stored object for which `pred` holds, in one walk over the whole
    // tree, and takes out the nodes that this leaves empty. Each object is tested and
    // removed under its node's lock, so one put in its place meanwhile is tested anew.
    // Returns how many objects were removed.
    template <typename Pred>
    size_t removeObjectsIf(Pred pred) {
        // Post-order: a node is looked at after its children, so that a node emptied
        // of children by this walk is taken out in the same walk. A parent stays on
        // the stack below its children, which keeps it alive.
        struct Entry {
            TopicTreeNode* parent;
            NodePtr node;
            bool expanded;
        };
        size_t removed = 0;
        std::vector<Entry> stack;
        std::vector<NodePtr> children;
        childList(children, false);
        for (NodePtr& c : children)
            stack.push_back({this, std::move(c), false});
        while (!stack.empty()) {
            Entry& top = stack.back();
            if (!top.expanded) {
                top.expanded = true;
                TopicTreeNode* parent = top.node.get();
                parent->childList(children, false);
                for (NodePtr& c : children)
                    stack.push_back({parent, std::move(c), false});
                continue;
            }
            Entry entry = std::move(top);
            stack.pop_back();
            TopicTreeNode& node = *entry.node;
            bool matches = false;
            {
                std::shared_lock lock(node.mutex_);
                matches = std::any_of(node.objects_.begin(), node.objects_.end(),
                                      [&](const T& o) { return pred(o); });
            }
            if (matches) {
                std::unique_lock lock(node.mutex_);
                removed += std::erase_if(node.objects_, [&](const T& o) { return pred(o); });
            }
            entry.parent->detachIfEmpty(entry.node);
        }
        return removed;
    }

    // The objects whose key, read as a filter, matches the topic name.
    std::vector<T> getObjectsByTopic(std::string_view name) const {
        const std::vector<std::string_view> levels = splitTopic(name);
        return searchTree(levels);
    }

    // The same objects, appended to `out`. The walk's working lists are kept per thread
    // and reused, so a search that finds no more than earlier ones allocates nothing.
    void getObjectsByTopic(std::string_view name, std::vector<T>& out) const {
        SearchScratch& scratch = searchScratch();
        splitTopic(name, scratch.levels);
        searchTree(scratch.levels, out, scratch);
        // No node is kept alive, and no view of the name outlives the call.
        scratch.levels.clear();
        scratch.hits.clear();
    }

    // The same search on a name already split into levels (at least one). Order: the
    // visits below, and insertion order within a node; equal objects appear once.
    //
    // A visit of node X for level L = N[i]: the objects of X's "#" child; then, at the
    // last level, those of the children L and "+" and of their "#" children; before
    // the last level, visits of the children "+", L and "#" with i+1. When the name's
    // first level begins with "$", the root's "+" and "#" children are left out.
    std::vector<T> searchTree(std::span<const std::string_view> levels) const {
        SearchScratch scratch;
        std::vector<T> out;
        searchTree(levels, out, scratch);
        return out;
    }

private:
    // A search's working lists: the name's levels, the nodes whose objects match and the
    // nodes still to visit. Empty between searches.
    struct SearchScratch {
        std::vector<std::string_view> levels;
        std::vector<ConstNodePtr> hits;
        std::vector<std::pair<ConstNodePtr, size_t>> stack;
    };

    static SearchScratch& searchScratch() {
        thread_local SearchScratch scratch;
        return scratch;
    }

    void searchTree(std::span<const std::string_view> levels, std::vector<T>& out,
                    SearchScratch& scratch) const {
        std::vector<ConstNodePtr>& hits = scratch.hits;
        hits.clear();
        if (levels.empty())
            return;
        // The root is not held by a shared pointer; it is null in the stack.
        std::vector<std::pair<ConstNodePtr, size_t>>& stack = scratch.stack;
        stack.clear();
        stack.emplace_back(nullptr, 0);
        const bool dollar = !levels[0].empty() && levels[0][0] == '$';
        while (!stack.empty()) {
            auto [held, i] = std::move(stack.back());
            stack.pop_back();
            const TopicTreeNode* node = held ? held.get() : this;
            const std::string_view level = levels[i];
            const bool wild = !(i == 0 && dollar);
            ConstNodePtr more;
            ConstNodePtr one;
            ConstNodePtr exact;
            {
                std::shared_lock lock(node->mutex_);
                if (wild) {
                    more = node->childLocked(MORE_SYMBOL);
                    one = node->childLocked(ONE_SYMBOL);
                }
                exact = node->childLocked(level);
            }
            if (more != nullptr)
                hits.push_back(more);
            if (i + 1 == levels.size()) {
                if (exact != nullptr) {
                    ConstNodePtr m = exact->child(MORE_SYMBOL);
                    hits.push_back(std::move(exact));
                    if (m != nullptr)
                        hits.push_back(std::move(m));
                }
                if (one != nullptr) {
                    hits.push_back(one);
                    if (ConstNodePtr m = one->child(MORE_SYMBOL))
                        hits.push_back(std::move(m));
                }
            } else {
                // A name level that is itself "+" or "#" names the same child twice;
                // visiting it once gives the same objects, and keeps the walk linear.
                if (exact == one || exact == more)
                    exact = nullptr;
                // Pushed in reverse so that "+", then L, then "#" are visited.
                if (more != nullptr)
                    stack.emplace_back(std::move(more), i + 1);
                if (exact != nullptr)
                    stack.emplace_back(std::move(exact), i + 1);
                if (one != nullptr)
                    stack.emplace_back(std::move(one), i + 1);
            }
        }
        collect(hits, out);
    }

public:
    // The objects whose key, read as a topic name, is matched by the filter: "+" is one
    // level, "#" at the end the rest (zero levels or more), "#" before the end one level;
    // a first level "+" or "#" does not match a stored first level beginning with "$".
    std::vector<T> getObjectsByFilter(std::string_view filter) const {
        const std::vector<std::string_view> levels = splitTopic(filter);
        std::vector<ConstNodePtr> hits;
        // The root is not held by a shared pointer; it is null in the stack.
        std::vector<std::pair<ConstNodePtr, size_t>> stack;
        std::vector<ConstNodePtr> children;
        stack.emplace_back(nullptr, 0);
        while (!stack.empty()) {
            auto [held, j] = std::move(stack.back());
            stack.pop_back();
            const TopicTreeNode* node = held ? held.get() : this;
            const std::string_view level = levels[j];
            const bool last = j + 1 == levels.size();
            if (level == MORE_SYMBOL && last) {
                if (j > 0)
                    hits.push_back(held);
                node->childList(children, j == 0);
                std::vector<ConstNodePtr> subtree(children.begin(), children.end());
                while (!subtree.empty()) {
                    ConstNodePtr n = std::move(subtree.back());
                    subtree.pop_back();
                    n->childList(children, false);
                    subtree.insert(subtree.end(), children.begin(), children.end());
                    hits.push_back(std::move(n));
                }
            } else if (level == ONE_SYMBOL || level == MORE_SYMBOL) {
                node->childList(children, j == 0);
                for (ConstNodePtr& c : children) {
                    if (last) {
                        hits.push_back(std::move(c));
                    } else {
                        stack.emplace_back(std::move(c), j + 1);
                    }
                }
            } else if (ConstNodePtr c = node->child(level)) {
                if (last) {
                    hits.push_back(std::move(c));
                } else {
                    stack.emplace_back(std::move(c), j + 1);
                }
            }
        }
        std::vector<T> out;
        collect(hits, out);
        return out;
    }

    // A copy of this node's objects, in insertion order.
    std::vector<T> getObjects() const {
        std::shared_lock lock(mutex_);
        return objects_;
    }

    // The child of the given level name, or null.
    ConstNodePtr child(std::string_view level) const {
        std::shared_lock lock(mutex_);
        return childLocked(level);
    }

    // The number of nodes below this one (test hook: a tree that holds nothing has 0).
    size_t nodeCount() const {
        size_t count = 0;
        std::vector<ConstNodePtr> pending;
        std::vector<ConstNodePtr> children;
        childList(children, false);
        pending.assign(children.begin(), children.end());
        while (!pending.empty()) {
            ConstNodePtr n = std::move(pending.back());
            pending.pop_back();
            ++count;
            n->childList(children, false);
            pending.insert(pending.end(), children.begin(), children.end());
        }
        return count;
    }

private:
    struct LevelHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    using Children = std::unordered_map<std::string, NodePtr, LevelHash, std::equal_to<>>;

    NodePtr childLocked(std::string_view level) const {
        auto it = children_.find(level);
        return it == children_.end() ? nullptr : it->second;
    }

    // The child of the level, created if missing; null when this node has been taken
    // out of the tree (nothing may be added below it any more).
    NodePtr childOrCreate(std::string_view level) {
        {
            std::shared_lock lock(mutex_);
            if (NodePtr c = childLocked(level))
                return c;
        }
        auto fresh = std::make_shared<TopicTreeNode>(std::string(level));
        std::unique_lock lock(mutex_);
        if (removed_)
            return nullptr;
        auto [it, inserted] = children_.try_emplace(std::string(level), nullptr);
        if (inserted)
            it->second = std::move(fresh);
        return it->second;
    }

    // Runs `change(node)` under the exclusive lock of the node of the levels, creating
    // the path where missing. A walk that meets a node taken out meanwhile starts again
    // from the root; each new start follows a removal by another thread.
    template <typename Change>
    bool atLeaf(const std::vector<std::string_view>& levels, Change change) {
        while (true) {
            NodePtr held;
            TopicTreeNode* node = this;
            bool lost = false;
            for (std::string_view level : levels) {
                held = node->childOrCreate(level);
                if (held == nullptr) {
                    lost = true;
                    break;
                }
                node = held.get();
            }
            if (lost)
                continue;
            std::unique_lock lock(node->mutex_);
            if (node->removed_)
                continue;
            return change(*node);
        }
    }

    // The nodes of the levels, from the root's child down, or false when the path does
    // not exist. With no level at all the path is empty (the root itself).
    bool find(const std::vector<std::string_view>& levels, std::vector<NodePtr>& path) {
        path.reserve(levels.size());
        TopicTreeNode* node = this;
        for (std::string_view level : levels) {
            NodePtr c;
            {
                std::shared_lock lock(node->mutex_);
                c = node->childLocked(level);
            }
            if (c == nullptr)
                return false;
            node = c.get();
            path.push_back(std::move(c));
        }
        return true;
    }

    // Takes the nodes of the path that hold nothing out of the tree, from the bottom up,
    // stopping at the first node that stays.
    void prune(const std::vector<NodePtr>& path) {
        for (size_t k = path.size(); k > 0; --k) {
            TopicTreeNode& parent = k == 1 ? *this : *path[k - 2];
            if (!parent.detachIfEmpty(path[k - 1]))
                return;
        }
    }

    // Takes the child out of this node when it holds no object and no child. Locks
    // this node, then the child: every walk that holds two locks takes them downwards.
    bool detachIfEmpty(const NodePtr& child) {
        std::unique_lock lock(mutex_);
        std::unique_lock childLock(child->mutex_);
        if (child->removed_ || !child->objects_.empty() || !child->children_.empty())
            return false;
        auto it = children_.find(child->topic_);
        if (it == children_.end() || it->second != child)
            return false;
        child->removed_ = true;
        // The caller still holds the child, so it is not destroyed under the locks.
        children_.erase(it);
        return true;
    }

    // The children, without those whose name begins with "$" when `skipDollar`.
    template <typename Ptr>
    void childList(std::vector<Ptr>& out, bool skipDollar) const {
        out.clear();
        std::shared_lock lock(mutex_);
        out.reserve(children_.size());
        for (const auto& [name, node] : children_) {
            if (skipDollar && !name.empty() && name[0] == '$')
                continue;
            out.push_back(node);
        }
    }

    typename std::vector<T>::iterator findLocked(const T& object) {
        return std::find_if(objects_.begin(), objects_.end(),
                            [&](const T& stored) { return Eq{}(stored, object); });
    }

    void detachChildren(std::vector<NodePtr>& out) {
        for (auto& [name, node] : children_)
            out.push_back(std::move(node));
        children_.clear();
    }

    // Appends copies of the objects of the hit nodes to `out`, in order, each node once
    // and each equal object once. Objects within one node are distinct already.
    static void collect(std::vector<ConstNodePtr>& hits, std::vector<T>& out) {
        // A node can be reached twice only through a name level that is "+" or "#".
        if (hits.size() > 16) {
            std::unordered_set<const TopicTreeNode*> seen;
            seen.reserve(hits.size());
            std::erase_if(hits,
                          [&](const ConstNodePtr& n) { return !seen.insert(n.get()).second; });
        } else {
            for (size_t i = 1; i < hits.size();) {
                if (std::find(hits.begin(), hits.begin() + i, hits[i]) != hits.begin() + i) {
                    hits.erase(hits.begin() + i);
                } else {
                    ++i;
                }
            }
        }
        size_t total = 0;
        for (const ConstNodePtr& node : hits) {
            std::shared_lock lock(node->mutex_);
            total += node->objects_.size();
        }
        const size_t first = out.size();
        out.reserve(first + total);
        size_t contributing = 0;
        for (const ConstNodePtr& node : hits) {
            std::shared_lock lock(node->mutex_);
            if (node->objects_.empty())
                continue;
            ++contributing;
            out.insert(out.end(), node->objects_.begin(), node->objects_.end());
        }
        if (kDedupeAcrossNodes && contributing > 1)
            dedupe(out, first);
    }

    // Drops later copies of equal objects from position `first` on, keeping the first
    // of each.
    static void dedupe(std::vector<T>& objects, size_t first) {
        struct PtrHash {
            size_t operator()(const T* p) const { return Hash{}(*p); }
        };
        struct PtrEq {
            bool operator()(const T* a, const T* b) const { return Eq{}(*a, *b); }
        };
        std::unordered_set<const T*, PtrHash, PtrEq> seen;
        seen.reserve(objects.size() - first);
        std::vector<bool> keep(objects.size());
        bool duplicate = false;
        for (size_t i = first; i < objects.size(); ++i) {
            keep[i] = seen.insert(&objects[i]).second;
            duplicate |= !keep[i];
        }
        if (!duplicate)
            return;
        size_t out = first;
        for (size_t i = first; i < objects.size(); ++i) {
            if (!keep[i])
                continue;
            if (out != i)
                objects[out] = std::move(objects[i]);
            ++out;
        }
        objects.resize(out);
    }

    const std::string topic_;
    mutable std::shared_mutex mutex_;
    Children children_;
    std::vector<T> objects_;
    bool removed_ = false;  // taken out of the tree; guarded by mutex_
};

}  // namespace halvik
