// A tree whose nodes own their children, in insertion order.
#ifndef VARNEX_UTIL_NARYTREE_H
#define VARNEX_UTIL_NARYTREE_H

#include <memory>
#include <utility>
#include <vector>

namespace Varnex::NaryTree {

    template <class Value>
    class Node {
       public:
        using value_type = Value;
        using owned_ptr = std::unique_ptr<Node>;

        Node() = default;
        explicit Node(Value value)
          : value(std::move(value))
        {
        }
        Node(const Node&) = delete;
        Node& operator=(const Node&) = delete;

        // Append a child holding the value; returns it, owned by this node.
        Node* insert(Value val = Value()) { return insert(std::make_unique<Node>(std::move(val))); }
        Node* insert(owned_ptr child)
        {
            child->m_parent = this;
            m_children.push_back(std::move(child));
            return m_children.back().get();
        }

        const std::vector<owned_ptr>& children() const { return m_children; }
        Node* parent() const { return m_parent; }

        Value value;

       private:
        Node* m_parent{nullptr};
        std::vector<owned_ptr> m_children;
    };

}  // namespace Varnex::NaryTree

#endif
