#include "app/run.hpp"

int main() { quarnel::run(); }
