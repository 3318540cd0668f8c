/*
 * Fills four callbacks with lambdas that forward to the window. Each holds only a reference to it,
 * and texts are moved along rather than copied.
 */
#include "app/worker_view.h"

void show_in(TurnServices& services, WorkerView& window)
{
    services.set_mode_label = [&window](const Personality& personality) {
        window.set_mode_label_and_wait(personality);
    };
    services.show_text = [&window](std::string output) { window.post_show_text(std::move(output)); };
    services.display.stage = [&window](base::TurnStage stage) { window.post_stage(stage); };
    services.display.failure = [&window](std::string text) { window.post_failure(std::move(text)); };
}
