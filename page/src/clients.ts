/**
 * Picks the game client to start from the configured names (in delivered
 * order) and the game's graphics engine code (1 DirectX, 2 OpenGL; undefined
 * when it could not be read).
 */
export function chooseClient(names: readonly string[], engine: number | undefined): string {
  if (names.length === 0) return '';
  const find = (word: string) => names.find((name) => name.toLowerCase().includes(word));
  let chosen: string | undefined;
  if (engine === 1) chosen = find('directx');
  else if (engine === 2) chosen = find('opengl');
  return chosen ?? find('directx') ?? names[0];
}

/** Client names are the keys of the CLIENTS object; anything else gives none. */
export function clientNames(config: unknown): string[] {
  if (config === null || typeof config !== 'object' || Array.isArray(config)) return [];
  return Object.keys(config);
}
