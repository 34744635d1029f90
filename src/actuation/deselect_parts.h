// The pieces of actuation_deselect(): each file of the framework that keeps
// state derived from the selection forgets it through one function here.
// Only actuation_deselect calls them.
#pragma once

void selection_forget();       // the selected row (and with it the pin registries)
void drive_commands_forget();  // the cached steering rows and the tick's exit line
void model_registry_forget();  // the "code not recognised" flag
void shot_control_forget();    // the models whose missing shot control was reported
