// torvak.h: the one header a game includes (#include <torvak.h>). It sits above the subsystems
// whose public headers it gathers.
#pragma once

#include "core/types.h"
#include "core/error.h"
#include "core/event.h"
#include "core/input.h"
#include "core/display.h"
#include "core/archive.h"
#include "core/resource.h"
#include "core/font.h"
#include "core/system.h"
#include "core/draw.h"
#include "fx3d/parallel_record.h"
#include "fx3d/graphics_fx.h"
#include "fx3d/graphics_fx_bloom.h"
#include "assets/async_load.h"
#include "assets/dds.h"
#include "fx3d/surface3d.h"
#include "fx3d/environment3d.h"
#include "assets/model3d.h"
#include "audio/audio_fx.h"
#include "audio/audio_synth.h"
