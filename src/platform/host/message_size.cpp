#include "platform/host/message_size.h"

namespace kr {
namespace {

// A lower bound of the JSON length: every string by its UTF-16 length (a code unit is at least one byte of
// UTF-8 and escapes only lengthen it), every key with its quotes and colon, every other value as one byte.
constexpr const char* kWalk = R"((function (v, max) {
  let n = 0;
  const todo = [v];
  while (todo.length) {
    const x = todo.pop();
    if (typeof x === 'string') {
      n += x.length + 2;
    } else if (x !== null && typeof x === 'object') {
      n += 2;
      if (Array.isArray(x)) {
        n += x.length;
        if (n > max) return true;
        for (let i = 0; i < x.length; i++) todo.push(x[i]);
      } else if (ArrayBuffer.isView(x)) {
        n += x.length * 6;
      } else {
        for (const k in x) {
          n += k.length + 4;
          if (n > max) return true;
          todo.push(x[k]);
        }
      }
    } else {
      n += 1;
    }
    if (n > max) return true;
  }
  return false;
}))";

constexpr const char* kWalkKey = "kr-message-size-walk";

} // namespace

bool message_over(JSCValue* message, std::size_t max_bytes) {
    JSCContext* js = jsc_value_get_context(message);
    auto* walk = static_cast<JSCValue*>(g_object_get_data(G_OBJECT(js), kWalkKey));
    if (!walk) {
        walk = jsc_context_evaluate(js, kWalk, -1);
        if (!walk || !jsc_value_is_function(walk)) {
            if (walk)
                g_object_unref(walk);
            jsc_context_clear_exception(js);
            return false;
        }
        g_object_set_data_full(G_OBJECT(js), kWalkKey, walk, g_object_unref);
    }
    JSCValue* over = jsc_value_function_call(walk, JSC_TYPE_VALUE, message, G_TYPE_DOUBLE, double(max_bytes), G_TYPE_NONE);
    const bool result = over && jsc_value_is_boolean(over) && jsc_value_to_boolean(over);
    if (over)
        g_object_unref(over);
    jsc_context_clear_exception(js);
    return result;
}

} // namespace kr
