import { useId, type ReactElement, cloneElement } from 'react';
import Box from '@mui/material/Box';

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
    <Box
      component="span"
      sx={{
        position: 'relative',
        display: block ? 'flex' : 'inline-flex',
        minWidth: 0,
        maxWidth: '100%',
        '&:hover > [role="tooltip"], &:focus-within > [role="tooltip"]': {
          opacity: 1,
          visibility: 'visible',
          transitionDelay: '400ms',
        },
      }}
    >
      {cloneElement(children, { 'aria-describedby': id })}
      <Box
        component="span"
        role="tooltip"
        id={id}
        sx={{
          position: 'absolute',
          [placement === 'below' ? 'top' : 'bottom']: 'calc(100% + 6px)',
          [align === 'start' ? 'left' : 'right']: 0,
          zIndex: 30,
          width: 'max-content',
          maxWidth: 420,
          p: '4px 8px',
          borderRadius: '6px',
          background: 'rgba(20, 20, 24, 0.95)',
          border: '1px solid rgba(255, 255, 255, 0.1)',
          boxShadow: '0 2px 8px rgba(0,0,0,0.6)',
          color: '#fff',
          fontSize: 12,
          lineHeight: 1.5,
          fontWeight: 400,
          letterSpacing: 'normal',
          textAlign: 'left',
          whiteSpace: 'pre-line',
          overflowWrap: 'anywhere',
          pointerEvents: 'none',
          opacity: 0,
          visibility: 'hidden',
          transition: 'opacity 120ms ease-out, visibility 0s linear 120ms',
        }}
      >
        {text}
      </Box>
    </Box>
  );
}
