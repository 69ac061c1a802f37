import type { ButtonHTMLAttributes, ReactNode, Ref } from 'react';

interface ButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant: 'outlined' | 'contained';
  size: 'small' | 'medium' | 'large';
  startIcon?: ReactNode;
  /**
   * Off, but kept in the tab order with aria-disabled: a control that turns
   * off under the player's focus (Play after a start) must not drop the
   * focus to the page body.
   */
  unavailable?: boolean;
  ref?: Ref<HTMLButtonElement>;
}

/** A text button in the page's look (styles/base.css); a disabled one leaves the tab order. */
export function Button({ variant, size, startIcon, className, disabled, unavailable, onClick, ref, children, ...rest }: ButtonProps) {
  const classes = ['btn', `btn-${variant}`, `btn-${size}`];
  if (className) classes.push(className);
  return (
    <button
      type="button"
      ref={ref}
      className={classes.join(' ')}
      disabled={disabled}
      tabIndex={disabled ? -1 : 0}
      aria-disabled={unavailable ? true : undefined}
      onClick={unavailable ? undefined : onClick}
      {...rest}
    >
      {startIcon && <span className="btn-start-icon">{startIcon}</span>}
      {children}
    </button>
  );
}
