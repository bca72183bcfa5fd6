#pragma once
// The video encoder module: back ends, configuration, errors, the encoder and the probe.
#include "codec/encoder_backend.h"
#include "codec/encoder_config.h"
#include "codec/encoder_error.h"
#include "codec/ffmpeg_video_encoder.h"
#include "codec/probe.h"
#include "codec/tuning.h"
#include "codec/video_encoder.h"
