#pragma once
// The one reading engine behind the page reader and the store reader (internal to this folder).
// Records are read generically over their member lists (record_fields.h); each member type has one
// read_value overload that either stores the value or returns the error text of the first failure.
#include "base/json_errors.h"
#include "base/result.h"
#include "settings/record_fields.h"

#include <string>
#include <vector>

namespace kr::settings_read {

using namespace settings_fields;
using Status = Result<void>;

Status read_value(const Json& v, bool& out);
Status read_value(const Json& v, std::string& out);
Status read_value(const Json& v, std::uint8_t& out);
Status read_value(const Json& v, std::uint32_t& out);
Status read_value(const Json& v, double& out);
Status read_value(const Json& v, std::vector<std::string>& out);
Status read_value(const Json& v, std::vector<PresetSize>& out);

template <SettingsEnum E> Result<E> enum_variant(std::string_view name) {
    const auto names = enum_names<E>();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name)
            return static_cast<E>(i);
    return fail(json_errors::unknown_variant(name, names));
}

// An enum is its name as a string, or an object {"name": null}. The name is looked up before the value
// is checked, so {"PNG": 1} reports the name.
template <SettingsEnum E> Status read_value(const Json& v, E& out) {
    if (v.is_string()) {
        auto e = enum_variant<E>(v.get_ref<const std::string&>());
        if (!e)
            return fail(std::move(e.error()));
        out = *e;
        return {};
    }
    if (v.is_object()) {
        if (v.size() != 1)
            return fail(json_errors::invalid_value(v, "map with a single key"));
        const auto entry = v.begin();
        auto e = enum_variant<E>(entry.key());
        if (!e)
            return fail(std::move(e.error()));
        if (!entry.value().is_null())
            return fail(json_errors::invalid_type(entry.value(), "unit"));
        out = *e;
        return {};
    }
    return fail(json_errors::invalid_type(v, "string or map"));
}

// The default that fills the fields a nested record leaves out: always the record's own default.
template <class R> R record_default();
template <> inline Shortcuts record_default<Shortcuts>() {
    return default_shortcuts();
}
template <> inline Shot record_default<Shot>() {
    return default_shot();
}
template <> inline AnnotKeys record_default<AnnotKeys>() {
    return default_annot_keys();
}
template <> inline PinCfg record_default<PinCfg>() {
    return PinCfg{};
}
template <> inline FrameStyle record_default<FrameStyle>() {
    return default_frame_style();
}
template <> inline ClipCfg record_default<ClipCfg>() {
    return default_clip_cfg();
}
template <> inline MenuBarCfg record_default<MenuBarCfg>() {
    return MenuBarCfg{};
}
template <> inline RecordCfg record_default<RecordCfg>() {
    return default_record_cfg();
}
template <> inline CameraLook record_default<CameraLook>() {
    return default_camera_look();
}

template <Record R> Status read_value(const Json& v, R& out);

template <Record R> Status read_field_at(const Json& v, R& record, std::size_t index) {
    Status status;
    std::size_t position = 0;
    visit_fields(record, [&](std::string_view, auto& field) {
        if (position++ == index)
            status = read_value(v, field);
    });
    return status;
}

// Array: by position over the default, an array longer than the record fails after its fields are read.
// Object: entries in key byte order (the order kr::Json keeps), unknown keys skipped unread.
template <Record R, class MakeDefault> Result<R> read_record(const Json& v, MakeDefault&& make_default) {
    const auto& keys = keys_of<R>();
    if (v.is_array()) {
        R record = make_default();
        const std::size_t n = std::min(v.size(), keys.size());
        for (std::size_t i = 0; i < n; ++i)
            if (auto st = read_field_at(v[i], record, i); !st)
                return fail(std::move(st.error()));
        if (v.size() > keys.size())
            return fail(json_errors::invalid_length(v.size(), "fewer elements in array"));
        return record;
    }
    if (v.is_object()) {
        R record = make_default();
        std::vector<bool> seen(keys.size(), false);
        for (const auto& entry : v.items()) {
            const auto id = field_id<R>(entry.key());
            if (!id)
                continue;
            // A parsed object holds each key once; this guards values built by other means.
            if (seen[*id])
                return fail("duplicate field `" + std::string(keys[*id]) + "`");
            seen[*id] = true;
            if (auto st = read_field_at(entry.value(), record, *id); !st)
                return fail(std::move(st.error()));
        }
        return record;
    }
    return fail(json_errors::invalid_type(v, description<R>()));
}

template <Record R> Status read_value(const Json& v, R& out) {
    auto r = read_record<R>(v, [] { return record_default<R>(); });
    if (!r)
        return fail(std::move(r.error()));
    out = std::move(*r);
    return {};
}

template <class T> Result<T> read_as(const Json& v) {
    T out{};
    if (auto st = read_value(v, out); !st)
        return fail(std::move(st.error()));
    return out;
}

Result<Settings> read_settings(const Json& v, const Capabilities& caps);

} // namespace kr::settings_read
