#pragma once
// The shell's argument reading: one place that turns a page's JSON arguments into typed values and writes the
// exact argument-error texts, "invalid args `page` for command `open_web`: command open_web missing required
// key page".
#include "base/json_errors.h"
#include "base/result.h"
#include "lib/invoke.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace kr {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// Converts one JSON value; the error is the reader's message ("invalid type: ..., expected ...").
template <class T>
Result<T> read_json_value(const Json& v);

class Args {
public:
    explicit Args(const Invoke& invoke) : m_command(invoke.command), m_args(invoke.args()) {}
    Args(std::string command, const Json* args) : m_command(std::move(command)), m_args(args) {}

    // A missing key is an error; a null value is read like any other (and fails for every plain type).
    template <class T>
    Result<T> required(std::string_view key) const {
        const Json* v = find(key);
        if (!v)
            return fail(invalid_args(key, m_command,
                                     "command " + m_command + " missing required key " + std::string(key)));
        return wrap(key, read_json_value<T>(*v));
    }

    // Missing, null, or a payload that is not an object: none.
    template <class T>
    Result<std::optional<T>> optional(std::string_view key) const {
        const Json* v = find(key);
        if (!v || v->is_null()) return std::optional<T>{};
        auto got = wrap(key, read_json_value<T>(*v));
        if (!got) return fail(std::move(got.error()));
        return std::optional<T>(std::move(*got));
    }

    // Required strings read in the order given; the first missing or mistyped one is the error.
    template <std::size_t N>
    Result<std::array<std::string, N>> required_strings(const std::string_view (&keys)[N]) const {
        std::array<std::string, N> out;
        for (std::size_t i = 0; i < N; ++i) {
            auto v = required<std::string>(keys[i]);
            if (!v) return fail(std::move(v.error()));
            out[i] = std::move(*v);
        }
        return out;
    }

    [[nodiscard]] const Json* raw(std::string_view key) const { return find(key); }

private:
    const Json* find(std::string_view key) const {
        if (!m_args || !m_args->is_object()) return nullptr;
        auto it = m_args->find(std::string(key));
        return it == m_args->end() ? nullptr : &*it;
    }
    template <class T>
    Result<T> wrap(std::string_view key, Result<T> r) const {
        if (!r) return fail(invalid_args(key, m_command, r.error()));
        return r;
    }
    std::string m_command;
    const Json* m_args;
};

} // namespace kr
