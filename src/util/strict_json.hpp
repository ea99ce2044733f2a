#pragma once
// The one strict reader of JSON texts that come from outside: a whole text holding one value, a
// key given twice in an object refused (the first such key is named), and nesting limited where
// the caller asks.  Syntax errors and a too-deep nesting come first: a duplicate counts only in a
// text that is otherwise well formed.  Each caller words the refusal as its own readers expect.
//
// `parse_strict_json` builds nlohmann's tree.  `build_json_tree` drives the same reading into a
// tree of the caller's own (one that keeps repeated members, say), given a `Tree` that says how
// its nodes are made and joined:
//   using Node = ...;
//   static Node value(std::nullptr_t | bool | std::int64_t | std::uint64_t | std::string&&);
//   static Node value(double, const std::string& as_written);
//   static Node container(bool object);
//   static bool is_array(const Node&);
//   static Node* append(Node& array, Node value);
//   Node* member(Node& object, std::string&& key, bool in_map);  // the slot of the key's value
//   bool is_map(std::size_t depth, std::string_view key);        // see StrictJsonOptions::map_key

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace mirrowdale::util {

struct StrictJsonError {
    enum class Kind { Syntax, TooDeep, DuplicateKey };
    Kind kind;
    // Syntax: nlohmann's message as it stands ("[json.exception.parse_error.101] parse error at
    // line 1, column 2: ..."); DuplicateKey: the key.
    std::string detail;
};

struct StrictJsonOptions {
    // How many arrays and objects may be open at once; 0 for no limit.
    std::size_t max_depth = 0;
    // `map_key(depth, key)`: true when the object that is the value of member `key` at nesting
    // `depth` (1 = a member of the top-level object) is a map, whose repeated keys keep their
    // last value instead of being refused.
    std::function<bool(std::size_t depth, std::string_view key)> map_key;
};

std::expected<json, StrictJsonError> parse_strict_json(std::string_view text, const StrictJsonOptions& options = {});

// nlohmann's SAX events turned into a `Tree`'s nodes; see the top of this file.
template <class Tree>
class JsonTreeBuilder {
public:
    using Node = typename Tree::Node;

    JsonTreeBuilder(Tree& tree, std::size_t max_depth) : tree_(tree), max_depth_(max_depth) {}

    Node root{};
    std::string syntax_error;
    bool too_deep = false;

    bool null() { return put(Tree::value(nullptr)); }
    bool boolean(bool v) { return put(Tree::value(v)); }
    bool number_integer(std::int64_t v) { return put(Tree::value(v)); }
    bool number_unsigned(std::uint64_t v) { return put(Tree::value(v)); }
    bool number_float(double v, const std::string& as_written) { return put(Tree::value(v, as_written)); }
    bool string(std::string& v) { return put(Tree::value(std::move(v))); }
    bool binary(json::binary_t&) { return false; }  // JSON text holds none

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        next_is_map_ = tree_.is_map(stack_.size(), k);
        slot_ = tree_.member(*stack_.back(), std::move(k), maps_.back());
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const json::exception& e) {
        syntax_error = e.what();
        return false;
    }

private:
    bool put(Node value) {
        place(std::move(value));
        return true;
    }

    // Stores a value where the parser stands and says where it went.
    Node* place(Node value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        Node& top = *stack_.back();
        if (Tree::is_array(top)) return Tree::append(top, std::move(value));
        *slot_ = std::move(value);
        return slot_;
    }

    bool open(bool object) {
        if (max_depth_ != 0 && stack_.size() >= max_depth_) {
            too_deep = true;
            return false;
        }
        // A member's value follows its key at once, so the key just seen is this object's name.
        bool member_of_object = !stack_.empty() && !Tree::is_array(*stack_.back());
        maps_.push_back(object && member_of_object && next_is_map_);
        stack_.push_back(place(Tree::container(object)));
        return true;
    }

    bool close() {
        stack_.pop_back();
        maps_.pop_back();
        return true;
    }

    Tree& tree_;
    std::size_t max_depth_;
    std::vector<Node*> stack_;
    std::vector<bool> maps_;
    Node* slot_ = nullptr;
    bool next_is_map_ = false;
};

// Reads `text` into `tree`'s nodes: the root, or a Syntax or TooDeep error.
template <class Tree>
std::expected<typename Tree::Node, StrictJsonError> build_json_tree(std::string_view text, Tree& tree,
                                                                    std::size_t max_depth) {
    JsonTreeBuilder<Tree> builder(tree, max_depth);
    bool ok = false;
    try {
        ok = json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const std::exception& e) {
        builder.syntax_error = e.what();
    }
    if (builder.too_deep) return std::unexpected(StrictJsonError{StrictJsonError::Kind::TooDeep, {}});
    if (!ok) return std::unexpected(StrictJsonError{StrictJsonError::Kind::Syntax, std::move(builder.syntax_error)});
    return std::move(builder.root);
}

}  // namespace mirrowdale::util
