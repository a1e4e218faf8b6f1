{% macro grant_select(role) %}
  {% for relation in [ref('station_daily_usage'), ref('rider_summary')] %}
    grant select on {{ relation }} to role {{ role }};
  {% endfor %}
{% endmacro %}
