import { useId, type ReactElement, cloneElement } from 'react';
import './Hint.css';

interface HintProps {
  /** The text; line breaks are kept. */
  text: string;
  /** The one focusable or hoverable element the hint describes. */
  children: ReactElement<{ 'aria-describedby'?: string }>;
  /** Which side of the element the bubble opens on. */
  placement?: 'below' | 'above';
  /** Which edge of the element the bubble lines up with. */
  align?: 'start' | 'end';
  /** Render a block wrapper (for elements that fill their row). */
  block?: boolean;
}

/**
 * A tooltip drawn with CSS only: shown while the pointer is over the element
 * or the element has keyboard focus. Small on purpose: the page's first
 * script stays free of a positioning library.
 */
export function Hint({ text, children, placement = 'below', align = 'start', block = false }: HintProps) {
  const id = useId();
  return (
    <span className="hint" data-block={block || undefined}>
      {cloneElement(children, { 'aria-describedby': id })}
      <span className="hint-bubble" role="tooltip" id={id} data-placement={placement} data-align={align}>
        {text}
      </span>
    </span>
  );
}
