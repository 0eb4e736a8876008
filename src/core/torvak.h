// torvak.h: the one header a game includes.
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
#include "assets/dds.h"
#include "audio/audio_fx.h"
#include "audio/audio_synth.h"
