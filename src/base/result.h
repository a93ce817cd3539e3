#pragma once
// One result type for the whole core: errors are values, never exceptions across a boundary.
#include <expected>
#include <string>

namespace kr {

template <class T, class E = std::string>
using Result = std::expected<T, E>;

template <class E>
[[nodiscard]] auto fail(E&& e) {
    return std::unexpected(std::forward<E>(e));
}

} // namespace kr
