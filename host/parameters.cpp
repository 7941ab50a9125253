/*
 * Holds the effect's parameter definitions and serves them in two ways: ParamList builds the
 * pointer array for a command, with animated values taken at its current time, and CheckoutParam
 * copies out one definition at any time asked. AddParam and UpdateParamUI change the stored
 * definitions. Each callback first finds its Command, then goes through Enter, where an injected
 * fault ends it before its arguments are checked.
 */
#include "host/parameters.h"

#include <cstring>
#include <string>

#include "host/command.h"
#include "host/guarded_memory.h"

namespace vhost {
namespace {

// The bytes of a list of `count` pointers, and the slack that places the
// list flush against the unreadable page (guarded blocks end 16-aligned).
size_t ListBytes(size_t count) {
  // The list holds pointers, which is what is counted here.
  return count * sizeof(PF_ParamDef*);  // NOLINT(bugprone-sizeof-expression)
}
size_t ListSlack(size_t count) {
  // Three 8-byte pointers take 24 bytes and get 8 of slack, ending at 32; four take 32, and the
  // outer remainder turns 16 into 0.
  return (16 - ListBytes(count) % 16) % 16;
}

}  // namespace

ParameterStore::ParameterStore() {
  PF_ParamDef layer{};
  layer.param_type = PF_Param_LAYER;
  defs.push_back(layer);
}

void ParameterStore::ApplyAnimation(int32_t index, int32_t what_time, PF_ParamDef& def) const {
  auto anim = animations.find(index);
  if (anim != animations.end()) SetFirstValueField(def, anim->second(what_time));
}

int32_t FirstValueField(const PF_ParamDef& def) {
  int32_t v;
  std::memcpy(&v, &def.u, sizeof v);
  return v;
}

// Copying bytes sets the first field whichever union member is in use, without breaking aliasing
// rules.
void SetFirstValueField(PF_ParamDef& def, int32_t value) {
  std::memcpy(&def.u, &value, sizeof value);
}

// Entries point into store.defs or current_, so the list holds only while neither vector
// reallocates.
ParamList::ParamList(ParameterStore& store, bool host_records, int32_t current_time, bool guarded)
    : current_(store.defs), count_(store.defs.size()), guarded_(guarded) {
  for (size_t i = 0; i < current_.size(); ++i) {
    store.ApplyAnimation(static_cast<int32_t>(i), current_time, current_[i]);
  }
  if (guarded_) {
    auto* block = static_cast<uint8_t*>(guarded::Allocate(ListBytes(count_)));
    if (!block) throw std::bad_alloc();
    list_ = reinterpret_cast<PF_ParamDef**>(block + ListSlack(count_));
  } else {
    plain_.resize(count_);
    list_ = plain_.data();
  }
  for (size_t i = 0; i < count_; ++i) {
    const bool animated = store.animations.count(static_cast<int32_t>(i)) != 0;
    // An unanimated host record lets the effect's writes reach the store; an animated one stays a
    // copy, so the value computed for this time never overwrites the stored one.
    list_[i] = host_records && !animated ? &store.defs[i] : &current_[i];
  }
}

ParamList::~ParamList() {
  if (!guarded_) return;
  // Taking the slack off again gives back the address Allocate returned; count_ is fixed at
  // construction, so both sums agree.
  guarded::Retire(reinterpret_cast<uint8_t*>(list_) - ListSlack(count_), ListBytes(count_));
}

PF_Err CheckoutParam(PF_ProgPtr ref, int32_t index, int32_t what_time, int32_t time_step,
                     uint32_t time_scale, PF_ParamDef* param) {
  Command* c = CommandOf(ref, "checkout_param");
  if (!c) return PF_Err_BAD_CALLBACK_PARAM;
  if (auto fault = c->Enter("checkout_param", true, {index, what_time, time_step, time_scale})) {
    return fault->code;
  }
  if (index < 0 || index >= c->num_params) {
    c->Violate("checkout_param of index " + std::to_string(index) + " outside num_params " +
                   std::to_string(c->num_params),
               "checkout_param");
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  if (!param) return PF_Err_BAD_CALLBACK_PARAM;
  ParameterStore& store = c->host.parameters;
  *param = store.defs[index];
  store.ApplyAnimation(index, what_time, *param);
  // Counted only on success, so a refused checkout owes no check-in; atomic because frames may
  // render on several threads.
  store.checkouts_outstanding.fetch_add(1, std::memory_order_relaxed);
  return PF_Err_NONE;
}

PF_Err CheckinParam(PF_ProgPtr ref, PF_ParamDef* param) {
  Command* c = CommandOf(ref, "checkin_param");
  if (!c) return PF_Err_BAD_CALLBACK_PARAM;
  if (auto fault = c->Enter("checkin_param", true, {param ? param->uu.id : -1})) {
    return fault->code;
  }
  if (!param) return PF_Err_BAD_CALLBACK_PARAM;
  // Only the count changes: the definition is not matched to its checkout.
  c->host.parameters.checkouts_outstanding.fetch_sub(1, std::memory_order_relaxed);
  return PF_Err_NONE;
}

PF_Err AddParam(PF_ProgPtr ref, int32_t index, PF_ParamDefPtr def) {
  Command* c = CommandOf(ref, "add_param");
  if (!c) return PF_Err_BAD_CALLBACK_PARAM;
  std::vector<PF_ParamDef>& defs = c->host.parameters.defs;
  // The name is measured with strnlen because it may fill its array without a terminator.
  if (auto fault =
          c->Enter("add_param", true,
                   {index, def ? def->uu.id : -1, def ? def->param_type : -1, def ? def->flags : -1,
                    def ? def->ui_flags : -1},
                   def ? std::string(def->name, strnlen(def->name, sizeof def->name)) : "")) {
    return fault->code;
  }
  // Definitions can only be appended: with just the layer stored, -1 and 1 are accepted, 0 and 2
  // refused.
  if (!def || (index != -1 && index != static_cast<int32_t>(defs.size()))) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  defs.push_back(*def);
  return PF_Err_NONE;
}

PF_Err UpdateParamUI(PF_ProgPtr ref, int32_t index, const PF_ParamDef* def) {
  Command* c = CommandOf(ref, "PF_UpdateParamUI");
  if (!c) return PF_Err_BAD_CALLBACK_PARAM;
  if (auto fault = c->Enter("PF_UpdateParamUI", true,
                            {index, def ? def->ui_flags : -1, def ? def->flags : -1,
                             def ? FirstValueField(*def) : -1, def ? def->param_type : -1})) {
    return fault->code;
  }
  std::vector<PF_ParamDef>& defs = c->host.parameters.defs;
  if (!def || index < 0 || index >= static_cast<int32_t>(defs.size())) {
    return PF_Err_BAD_CALLBACK_PARAM;
  }
  // The host keeps the UI state it is given; the value stays the host's.
  defs[index].ui_flags = def->ui_flags;
  defs[index].flags = def->flags;
  return PF_Err_NONE;
}

}  // namespace vhost
