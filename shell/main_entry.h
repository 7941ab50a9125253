// The effect's one exported function, under its plain undecorated name.
#pragma once

#include "hostapi/pf_api.h"

PF_EXPORT PF_Err MainEntry(PF_Cmd cmd, PF_InData* in_data, PF_OutData* out_data,
                           PF_ParamDef* params[], PF_LayerDef* output, void* extra);
