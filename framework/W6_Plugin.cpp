#include "framework/W6_Plugin.h"

#include <new>

W6_Plugin::W6_Plugin() : timer(nullptr), timerInterval(-1) {}

W6_Plugin::~W6_Plugin()
{
    // The timer may still be calling onTimer: it ends before anything it could touch goes.
    stopTimer();
    deleteParameters();
    deletePrograms();
}

void W6_Plugin::dispatchParameterChanges()
{
    const int32_t count = parameterCount();
    for (int32_t i = 0; i < count; i++) {
        const float value = parameterValues[i].load(std::memory_order_relaxed);
        // NaN never compares equal, so a NaN value is handed on at every block.
        if (notifiedValues[i].load(std::memory_order_relaxed) == value) continue;
        notifiedValues[i].store(value, std::memory_order_relaxed);
        W6_Parameter* parameter = parameters.pointerAt<W6_Parameter>(static_cast<uint32_t>(i));
        onParameterChange(i, parameter != nullptr ? parameter->fromNormalised(value) : value);
    }
}

void W6_Plugin::updateMirrorValues()
{
    const int32_t count = parameterCount();
    for (int32_t i = 0; i < count; i++) {
        const float value = parameterValues[i].load(std::memory_order_relaxed);
        if (mirrorValues[i].load(std::memory_order_relaxed) != value) {
            mirrorValues[i].store(value, std::memory_order_relaxed);
        }
    }
}

void W6_Plugin::initParameterValues()
{
    const int32_t count = parameterCount();
    for (int32_t i = 0; i < count; i++) {
        W6_Parameter* parameter = parameters.pointerAt<W6_Parameter>(static_cast<uint32_t>(i));
        const float normalised = parameter != nullptr ? parameter->getDefault() : 0.0f;
        parameterValues[i].store(normalised, std::memory_order_relaxed);
        notifiedValues[i].store(normalised + 1.0f, std::memory_order_relaxed);
        mirrorValues[i].store(normalised + 1.0f, std::memory_order_relaxed);
    }
}

void W6_Plugin::markAllParametersChanged()
{
    const int32_t count = parameterCount();
    for (int32_t i = 0; i < count; i++) {
        const float marker = parameterValues[i].load(std::memory_order_relaxed) + 1.0f;
        notifiedValues[i].store(marker, std::memory_order_relaxed);
        mirrorValues[i].store(marker, std::memory_order_relaxed);
    }
}

void W6_Plugin::onTimer() {}

void W6_Plugin::startTimer(int32_t milliseconds)
{
    if (timer != nullptr) return;
    timer = new (std::nothrow) W6_Plugin_Thread;
    if (timer == nullptr) return;
    timerInterval = milliseconds;
    // A worker that cannot be created leaves no timer behind; a later start may try again.
    if (!timer->start(this, milliseconds)) {
        delete timer;
        timer = nullptr;
    }
}

void W6_Plugin::stopTimer()
{
    if (timer == nullptr) return;
    timer->stop();
    delete timer;
    timer = nullptr;
}

void W6_Plugin::deleteParameters()
{
    const uint32_t count = parameters.getCount();
    for (uint32_t i = 0; i < count; i++) {
        delete parameters.pointerAt<W6_Parameter>(i);
    }
}

void W6_Plugin::deletePrograms()
{
    // Hosts create and destroy instances by the hundred while scanning: nothing may stay behind.
    const uint32_t count = programs.getCount();
    for (uint32_t i = 0; i < count; i++) {
        delete programs.pointerAt<W6_Program>(i);
    }
}
