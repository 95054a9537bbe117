/*
 * Converts between owned values and views. of() fills the one field that the kind selects, leaving
 * the others at their defaults, and to_value() reads that same field back, copying borrowed bytes
 * into a new payload.
 */
#include "engine/common/value_view.h"

#include <string>
#include <vector>

namespace quib {

ValueView ValueView::of(const QuibValue& value) {
  ValueView view;
  view.kind = value.kind();
  switch (view.kind) {
    case QuibValue::Kind::kNull: break;
    case QuibValue::Kind::kBool: view.boolean = *value.as_bool(); break;
    case QuibValue::Kind::kDouble: view.number = *value.as_double(); break;
    case QuibValue::Kind::kI64: view.integer = *value.as_i64(); break;
    // Text, like binary below, points into the shared payload, so the view is valid only while
    // some value still holds that payload.
    case QuibValue::Kind::kString: view.text = value.as_string()->view(); break;
    case QuibValue::Kind::kBinary: view.binary = value.as_binary()->get(); break;
    case QuibValue::Kind::kContainer: view.container = *value.as_container(); break;
    // Copying the value here shares its list or map payload; no elements are copied.
    case QuibValue::Kind::kList:
    case QuibValue::Kind::kMap: view.nested = value; break;
  }
  return view;
}

QuibValue ValueView::to_value() const {
  switch (kind) {
    case QuibValue::Kind::kNull: return QuibValue::null();
    case QuibValue::Kind::kBool: return QuibValue::from_bool(boolean);
    case QuibValue::Kind::kDouble: return QuibValue::from_double(number);
    case QuibValue::Kind::kI64: return QuibValue::from_i64(integer);
    case QuibValue::Kind::kString: return QuibValue::from_string(std::string(text));
    case QuibValue::Kind::kBinary: return QuibValue::from_binary(std::vector<std::uint8_t>(binary.begin(), binary.end()));
    // A view of this kind must have its container set, since an empty optional is not checked for.
    case QuibValue::Kind::kContainer: return QuibValue::from_container(*container);
    case QuibValue::Kind::kList:
    case QuibValue::Kind::kMap: return nested;
  }
  return QuibValue::null();
}

}  // namespace quib
