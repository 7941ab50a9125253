/*
 * Translates the effect's raw parameter definitions into ControlDesc records and picks out the
 * ones that command-line options set. DescribeControls copies the common fields of each parameter,
 * then lets a helper for its type fill in the ranges, which all go through SetRange.
 * FindEffectControls works on that result: it matches the entries of ControlBindings by id, checks
 * their types, and finds which popup numbers mean On and Off.
 */
#include "cli/render/controls.h"

#include <OpenImageIO/strutil.h>

#include <cstring>

namespace vcli {
namespace {

// One unit of a 16.16 value: a stored 11796480 divided by this reads as 180.0.
constexpr double FIXED_ONE = 65536.0;

std::string Text(const char* s, size_t max) {
  // Reads at most max characters, so a fixed-size field that is full and has no terminating zero
  // is not overrun. A null pointer gives an empty string.
  return s ? std::string(s, strnlen(s, max)) : std::string();
}

// The host's popup list: choices separated by '|'. Bounded: a popup list is
// short, and the pointer is the effect's.
std::vector<std::string> SplitChoices(const char* names) {
  if (!names) return {};
  return OIIO::Strutil::splits(Text(names, 4096), "|");
}

// The stored words of a control, and the same as the user sees them, where
// a fixed slider's 16.16 value reads as a number with `one` per unit.
void SetRange(int32_t value, int32_t dflt, int32_t valid_min, int32_t valid_max, int32_t slider_min,
              int32_t slider_max, double one, ControlDesc* d) {
  d->raw_value = value;
  d->raw_default = dflt;
  d->raw_valid_min = valid_min;
  d->raw_valid_max = valid_max;
  d->raw_slider_min = slider_min;
  d->raw_slider_max = slider_max;
  d->value = value / one;
  d->default_value = dflt / one;
  d->valid_min = valid_min / one;
  d->valid_max = valid_max / one;
  d->slider_min = slider_min / one;
  d->slider_max = slider_max / one;
}

void DescribeSlider(const PF_SliderDef& s, ControlDesc* d) {
  SetRange(s.value, s.dephault, s.valid_min, s.valid_max, s.slider_min, s.slider_max, 1.0, d);
}

void DescribeFixedSlider(const PF_FixedSliderDef& f, ControlDesc* d) {
  SetRange(f.value, f.dephault, f.valid_min, f.valid_max, f.slider_min, f.slider_max, FIXED_ONE, d);
  d->precision = f.precision;
}

void DescribeCheckbox(const PF_CheckBoxDef& b, ControlDesc* d) {
  SetRange(b.value, b.dephault, 0, 1, 0, 1, 1.0, d);
  d->label = Text(b.u.nameptr, 256);
}

void DescribePopup(const PF_PopupDef& p, ControlDesc* d) {
  // Popup values count from 1, so the range is 1..num_choices and value v names choices[v - 1].
  // The list is split from the text and is not checked against num_choices.
  SetRange(p.value, p.dephault, 1, p.num_choices, 1, p.num_choices, 1.0, d);
  d->choices = SplitChoices(p.u.namesptr);
}

}  // namespace

std::string ParamTypeName(int32_t type) {
  switch (type) {
    case PF_Param_LAYER:
      return "layer";
    case PF_Param_SLIDER:
      return "slider";
    case PF_Param_FIX_SLIDER:
      return "fixed slider";
    case PF_Param_ANGLE:
      return "angle";
    case PF_Param_CHECKBOX:
      return "checkbox";
    case PF_Param_COLOR:
      return "color";
    case PF_Param_POINT:
      return "point";
    case PF_Param_POPUP:
      return "popup";
    case PF_Param_FLOAT_SLIDER:
      return "float slider";
    case PF_Param_ARBITRARY_DATA:
      return "arbitrary data";
    case PF_Param_PATH:
      return "path";
  }
  return "type " + std::to_string(type);
}

std::vector<ControlDesc> DescribeControls(const std::vector<PF_ParamDef>& params) {
  std::vector<ControlDesc> out;
  // Entry 0 is the layer, so the first control has index 1 and an array holding just the layer
  // gives an empty list.
  for (size_t i = 1; i < params.size(); ++i) {
    const PF_ParamDef& p = params[i];
    ControlDesc d;
    d.index = static_cast<int>(i);
    d.id = p.uu.id;
    d.type = p.param_type;
    d.type_name = ParamTypeName(p.param_type);
    d.name = Text(p.name, sizeof p.name);
    d.flags = p.flags;
    d.ui_flags = p.ui_flags;
    switch (p.param_type) {
      case PF_Param_SLIDER:
        DescribeSlider(p.u.sd, &d);
        break;
      case PF_Param_FIX_SLIDER:
        DescribeFixedSlider(p.u.fd, &d);
        break;
      case PF_Param_CHECKBOX:
        DescribeCheckbox(p.u.bd, &d);
        break;
      case PF_Param_POPUP:
        DescribePopup(p.u.pd, &d);
        break;
      // Other types are still listed with their name, id and flags, but their values and ranges
      // stay 0.
      default:
        break;
    }
    out.push_back(std::move(d));
  }
  return out;
}

const std::vector<ControlBinding>& ControlBindings() {
  static const std::vector<ControlBinding> bindings = {
      {"samples", 1, PF_Param_SLIDER},
      {"override", 2, PF_Param_CHECKBOX},
      {"shutter-angle", 3, PF_Param_FIX_SLIDER},
      {"native-blur", 4, PF_Param_POPUP},
  };
  return bindings;
}

bool FindEffectControls(const std::vector<ControlDesc>& controls, EffectControls* out,
                        std::string* error) {
  // These slots pair with ControlBindings by position, not by name: slot b receives the control of
  // binding b. A binding that is added or moved there needs the same change here, or a control
  // lands in the wrong field or past the end of this array.
  ControlDesc* slots[] = {&out->samples, &out->override_shutter, &out->shutter_angle,
                          &out->native_blur};
  const auto& bindings = ControlBindings();
  for (size_t b = 0; b < bindings.size(); ++b) {
    const ControlDesc* found = nullptr;
    for (const ControlDesc& c : controls) {
      // There is no early exit, so the last control with a given id wins.
      if (c.id == bindings[b].id) found = &c;
    }
    if (!found) {
      *error = std::string("the effect registered no control with id ") +
               std::to_string(bindings[b].id) + " for --" + bindings[b].option;
      return false;
    }
    // A matching id is not enough: the raw words of another type have a different meaning, such as
    // 16.16 against whole numbers. Slots filled before a failure keep their new contents, so out
    // is complete only when the function returns true.
    if (found->type != bindings[b].type) {
      *error = std::string("the effect's control ") + std::to_string(bindings[b].id) + " is a " +
               found->type_name + ", not the " + ParamTypeName(bindings[b].type) + " that --" +
               bindings[b].option + " sets";
      return false;
    }
    *slots[b] = *found;
  }
  // Zero can mark "not found" because choices are numbered from 1. The match is exact and in
  // either order: "Off|On" gives native_off = 1 and native_on = 2.
  out->native_on = out->native_off = 0;
  for (size_t i = 0; i < out->native_blur.choices.size(); ++i) {
    if (out->native_blur.choices[i] == "On") out->native_on = static_cast<int32_t>(i + 1);
    if (out->native_blur.choices[i] == "Off") out->native_off = static_cast<int32_t>(i + 1);
  }
  if (!out->native_on || !out->native_off) {
    *error =
        "the effect's popup \"" + out->native_blur.name + "\" has no \"On\" and \"Off\" choices";
    return false;
  }
  return true;
}

}  // namespace vcli
