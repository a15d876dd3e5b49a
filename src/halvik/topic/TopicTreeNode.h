#pragma once
// A tree keyed by "/"-separated topic levels; each node holds the objects whose
// key ends there. Used for subscriptions (keys are filters, searched by topic
// name) and for retained messages (keys are names, searched by filter).
//
// Concurrency: every node has its own reader-writer lock over its children and
// its object list. Searches take only shared locks, one node at a time, so
// searches run in parallel; a change to a node's objects happens under that
// node's exclusive lock, so a search copies each node's objects either before
// or after a change. Children are created under the parent's exclusive lock and
// never removed, so concurrent insertions through one path share one node and a
// child pointer stays valid after the lock is dropped.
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

    explicit TopicTreeNode(std::string topic = std::string(kRootName)) : topic_(std::move(topic)) {}

    // Takes the subtree apart level by level instead of by nested destructors.
    ~TopicTreeNode() {
        std::vector<std::unique_ptr<TopicTreeNode>> pending;
        detachChildren(pending);
        while (!pending.empty()) {
            std::unique_ptr<TopicTreeNode> node = std::move(pending.back());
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
        return descend(splitTopic(key))->addTreeObject(object);
    }

    // Stores the object under the key, taking the place of an equal one (same position)
    // in one step; true when no equal object was there.
    bool replaceObjectTopic(std::string_view key, const T& object) {
        TopicTreeNode* node = descend(splitTopic(key));
        std::unique_lock lock(node->mutex_);
        auto it = node->findLocked(object);
        if (it != node->objects_.end()) {
            *it = object;
            return false;
        }
        node->objects_.push_back(object);
        return true;
    }

    // Removes the object equal to the given one from the node of the key. The key's
    // levels are plain names here ("+" and "#" included); no node is ever removed.
    // True when an object was removed.
    bool removeObjectTopic(std::string_view key, const T& object) {
        return removeObjectTopicIf(key, object, [](const T&) { return true; });
    }

    // Removes the object equal to `probe` from the node of the key, in one step, only
    // when `pred(stored object)` holds. True when an object was removed.
    template <typename Pred>
    bool removeObjectTopicIf(std::string_view key, const T& probe, Pred pred) {
        TopicTreeNode* node = find(splitTopic(key));
        if (node == nullptr)
            return false;
        std::unique_lock lock(node->mutex_);
        auto it = node->findLocked(probe);
        if (it == node->objects_.end() || !pred(std::as_const(*it)))
            return false;
        node->objects_.erase(it);
        return true;
    }

    // The objects whose key, read as a filter, matches the topic name.
    std::vector<T> getObjectsByTopic(std::string_view name) const {
        const std::vector<std::string_view> levels = splitTopic(name);
        return searchTree(levels);
    }

    // The same search on a name already split into levels (at least one). Order: the
    // visits below, and insertion order within a node; equal objects appear once.
    //
    // A visit of node X for level L = N[i]: the objects of X's "#" child; then, at the
    // last level, those of the children L and "+" and of their "#" children; before
    // the last level, visits of the children "+", L and "#" with i+1. When the name's
    // first level begins with "$", the root's "+" and "#" children are left out.
    std::vector<T> searchTree(std::span<const std::string_view> levels) const {
        std::vector<const TopicTreeNode*> hits;
        if (levels.empty())
            return {};
        std::vector<std::pair<const TopicTreeNode*, size_t>> stack;
        stack.emplace_back(this, 0);
        const bool dollar = !levels[0].empty() && levels[0][0] == '$';
        while (!stack.empty()) {
            const auto [node, i] = stack.back();
            stack.pop_back();
            const std::string_view level = levels[i];
            const bool wild = !(i == 0 && dollar);
            const TopicTreeNode* more = nullptr;
            const TopicTreeNode* one = nullptr;
            const TopicTreeNode* exact = nullptr;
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
                    hits.push_back(exact);
                    if (const TopicTreeNode* m = exact->child(MORE_SYMBOL))
                        hits.push_back(m);
                }
                if (one != nullptr) {
                    hits.push_back(one);
                    if (const TopicTreeNode* m = one->child(MORE_SYMBOL))
                        hits.push_back(m);
                }
            } else {
                // A name level that is itself "+" or "#" names the same child twice;
                // visiting it once gives the same objects, and keeps the walk linear.
                if (exact == one || exact == more)
                    exact = nullptr;
                // Pushed in reverse so that "+", then L, then "#" are visited.
                if (more != nullptr)
                    stack.emplace_back(more, i + 1);
                if (exact != nullptr)
                    stack.emplace_back(exact, i + 1);
                if (one != nullptr)
                    stack.emplace_back(one, i + 1);
            }
        }
        return collect(hits);
    }

    // The objects whose key, read as a topic name, is matched by the filter: "+" is one
    // level, "#" at the end the rest (zero levels or more), "#" before the end one level;
    // a first level "+" or "#" does not match a stored first level beginning with "$".
    std::vector<T> getObjectsByFilter(std::string_view filter) const {
        const std::vector<std::string_view> levels = splitTopic(filter);
        std::vector<const TopicTreeNode*> hits;
        std::vector<std::pair<const TopicTreeNode*, size_t>> stack;
        std::vector<const TopicTreeNode*> children;
        stack.emplace_back(this, 0);
        while (!stack.empty()) {
            const auto [node, j] = stack.back();
            stack.pop_back();
            const std::string_view level = levels[j];
            const bool last = j + 1 == levels.size();
            if (level == MORE_SYMBOL && last) {
                if (j > 0)
                    hits.push_back(node);
                node->childList(children, j == 0);
                std::vector<const TopicTreeNode*> subtree(children.begin(), children.end());
                while (!subtree.empty()) {
                    const TopicTreeNode* n = subtree.back();
                    subtree.pop_back();
                    hits.push_back(n);
                    n->childList(children, false);
                    subtree.insert(subtree.end(), children.begin(), children.end());
                }
            } else if (level == ONE_SYMBOL || level == MORE_SYMBOL) {
                node->childList(children, j == 0);
                for (const TopicTreeNode* c : children) {
                    if (last) {
                        hits.push_back(c);
                    } else {
                        stack.emplace_back(c, j + 1);
                    }
                }
            } else if (const TopicTreeNode* c = node->child(level)) {
                if (last) {
                    hits.push_back(c);
                } else {
                    stack.emplace_back(c, j + 1);
                }
            }
        }
        return collect(hits);
    }

    // Adds the object to this node unless an equal one is there; true when added.
    bool addTreeObject(const T& object) {
        std::unique_lock lock(mutex_);
        if (findLocked(object) != objects_.end())
            return false;
        objects_.push_back(object);
        return true;
    }

    // A copy of this node's objects, in insertion order.
    std::vector<T> getObjects() const {
        std::shared_lock lock(mutex_);
        return objects_;
    }

    // The child of the given level name, or null.
    const TopicTreeNode* child(std::string_view level) const {
        std::shared_lock lock(mutex_);
        return childLocked(level);
    }

private:
    struct LevelHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    using Children =
        std::unordered_map<std::string, std::unique_ptr<TopicTreeNode>, LevelHash, std::equal_to<>>;

    const TopicTreeNode* childLocked(std::string_view level) const {
        auto it = children_.find(level);
        return it == children_.end() ? nullptr : it->second.get();
    }

    TopicTreeNode* childOrCreate(std::string_view level) {
        {
            std::shared_lock lock(mutex_);
            auto it = children_.find(level);
            if (it != children_.end())
                return it->second.get();
        }
        auto fresh = std::make_unique<TopicTreeNode>(std::string(level));
        std::unique_lock lock(mutex_);
        auto [it, inserted] = children_.try_emplace(std::string(level), nullptr);
        if (inserted)
            it->second = std::move(fresh);
        return it->second.get();
    }

    // The node of the levels, created along the path where missing.
    TopicTreeNode* descend(const std::vector<std::string_view>& levels) {
        TopicTreeNode* node = this;
        for (std::string_view level : levels)
            node = node->childOrCreate(level);
        return node;
    }

    // The node of the levels, or null when the path does not exist.
    TopicTreeNode* find(const std::vector<std::string_view>& levels) {
        TopicTreeNode* node = this;
        for (std::string_view level : levels) {
            std::shared_lock lock(node->mutex_);
            auto it = node->children_.find(level);
            if (it == node->children_.end())
                return nullptr;
            node = it->second.get();
        }
        return node;
    }

    // The children, without those whose name begins with "$" when `skipDollar`.
    void childList(std::vector<const TopicTreeNode*>& out, bool skipDollar) const {
        out.clear();
        std::shared_lock lock(mutex_);
        out.reserve(children_.size());
        for (const auto& [name, node] : children_) {
            if (skipDollar && !name.empty() && name[0] == '$')
                continue;
            out.push_back(node.get());
        }
    }

    typename std::vector<T>::iterator findLocked(const T& object) {
        return std::find_if(objects_.begin(), objects_.end(),
                            [&](const T& stored) { return Eq{}(stored, object); });
    }

    void detachChildren(std::vector<std::unique_ptr<TopicTreeNode>>& out) {
        for (auto& [name, node] : children_)
            out.push_back(std::move(node));
        children_.clear();
    }

    // Copies the objects of the hit nodes, in order, each node once and each equal
    // object once. Objects within one node are distinct already.
    static std::vector<T> collect(std::vector<const TopicTreeNode*>& hits) {
        // A node can be reached twice only through a name level that is "+" or "#".
        if (hits.size() > 16) {
            std::unordered_set<const TopicTreeNode*> seen;
            seen.reserve(hits.size());
            std::erase_if(hits, [&](const TopicTreeNode* n) { return !seen.insert(n).second; });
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
        for (const TopicTreeNode* node : hits) {
            std::shared_lock lock(node->mutex_);
            total += node->objects_.size();
        }
        std::vector<T> result;
        result.reserve(total);
        size_t contributing = 0;
        for (const TopicTreeNode* node : hits) {
            std::shared_lock lock(node->mutex_);
            if (node->objects_.empty())
                continue;
            ++contributing;
            result.insert(result.end(), node->objects_.begin(), node->objects_.end());
        }
        if (kDedupeAcrossNodes && contributing > 1)
            dedupe(result);
        return result;
    }

    // Drops later copies of equal objects, keeping the first of each.
    static void dedupe(std::vector<T>& objects) {
        struct PtrHash {
            size_t operator()(const T* p) const { return Hash{}(*p); }
        };
        struct PtrEq {
            bool operator()(const T* a, const T* b) const { return Eq{}(*a, *b); }
        };
        std::unordered_set<const T*, PtrHash, PtrEq> seen;
        seen.reserve(objects.size());
        std::vector<bool> keep(objects.size());
        bool duplicate = false;
        for (size_t i = 0; i < objects.size(); ++i) {
            keep[i] = seen.insert(&objects[i]).second;
            duplicate |= !keep[i];
        }
        if (!duplicate)
            return;
        size_t out = 0;
        for (size_t i = 0; i < objects.size(); ++i) {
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
};

}  // namespace halvik
